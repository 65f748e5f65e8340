#include "client/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qvx::client::detail {
namespace {

// Detached workers: the pool lives as long as the process, and a transfer that is
// still running at exit must not hold up the exit path.
class blocking_pool {
 public:
  static blocking_pool& get() {
    static blocking_pool* pool = new blocking_pool();
    return *pool;
  }
  void submit(std::unique_ptr<blocking_job> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      // A new worker when every existing one is busy, so that a long transfer never
      // makes a short job wait behind it; idle workers are reused.
      if (jobs_.size() > static_cast<std::size_t>(idle_) && threads_ < max_threads) {
        ++threads_;
        std::thread([this] { work(); }).detach();
      }
    }
    ready_.notify_one();
  }

 private:
  static constexpr int max_threads = 16;

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<blocking_job>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

void submit_blocking(std::unique_ptr<blocking_job> job) { blocking_pool::get().submit(std::move(job)); }

}  // namespace qvx::client::detail
