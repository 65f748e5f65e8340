#pragma once
// A wake-up signal that reaches every task waiting at the moment it is given and
// stores nothing for later. A waiter takes a ticket *before* it checks the state it
// waits on, then waits with that ticket; a notification given in between completes
// the wait at once, so no wake-up is ever lost:
//
//   for (;;) {
//     auto t = changed.prepare();
//     if (condition()) break;
//     co_await changed.wait(t);
//   }
//
// Cancellation contract: a wait carries no data. Cancelled (through the awaiting
// coroutine's cancellation slot), it ends with operation_aborted and leaves the
// signal as if it had never been waited on. Every primitive of this directory is
// built so that this wait is its only suspension point; that is what lets them
// promise that a cancelled operation moved nothing.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <list>

namespace qvx::async {

class notify {
 public:
  using ticket = std::uint64_t;
  using handler_type = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  notify() = default;
  notify(const notify&) = delete;
  notify& operator=(const notify&) = delete;
  // Pending waits must have completed or been cancelled before destruction.
  ~notify();

  // The current generation; lock-free.
  ticket prepare() const noexcept { return generation_.load(std::memory_order_seq_cst); }

  // Wakes every current waiter. Lock-free when nobody waits.
  void notify_all() noexcept;

  // Completes (with success) once notify_all has been called after `t` was taken,
  // at once when that already happened. Cancelled: operation_aborted.
  template <class CompletionToken>
  auto async_wait(ticket t, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        initiate_wait{this}, token, t);
  }

  // async_wait for coroutines; a cancelled wait throws system_error(operation_aborted),
  // as every Asio operation awaited with use_awaitable does.
  boost::asio::awaitable<void> wait(ticket t);

  // Number of tasks waiting right now (for tests and assertions).
  std::size_t waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }

 private:
  struct initiate_wait {
    notify* self;
    template <class Handler>
    void operator()(Handler&& handler, ticket t) const {
      self->start_wait(t, handler_type(std::forward<Handler>(handler)));
    }
  };
  struct waiter {
    std::uint64_t id;
    handler_type handler;
  };
  struct cancel_handler;

  void start_wait(ticket t, handler_type handler);
  void cancel(std::uint64_t id) noexcept;

  std::atomic<ticket> generation_{0};
  std::atomic<std::size_t> waiting_{0};
  std::mutex mutex_;
  // A list: waiters are only ever move-constructed. The move assignment of
  // any_completion_handler in Boost 1.81 recurses without end, so no container
  // that shifts its elements (vector::erase) may hold them.
  std::list<waiter> waiters_;  // guarded by mutex_
  std::uint64_t next_id_ = 0;    // guarded by mutex_
};

}  // namespace qvx::async
