#include "client/plugins/setup_lock.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qvx::client {

namespace asio = boost::asio;

namespace {
constexpr const char* log_target = "quorvex_client::plugins";
// An installation takes seconds to minutes; a waiter that looks five times a
// second costs nothing and starts soon after the holder is done.
constexpr std::chrono::milliseconds poll_interval{200};
}  // namespace

setup_lock& setup_lock::operator=(setup_lock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

setup_lock::~setup_lock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<result<setup_lock>> acquire_setup_lock(std::filesystem::path path) {
  const std::string shown = utf8_lossy(path.native());
  // Each attempt opens the file anew: flock belongs to an open file description,
  // so two tasks of this process exclude each other as two processes do.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    co_return error(fmt::format("Failed to lock '{}'", shown),
                    boost::system::error_code(errno, boost::system::system_category()));
  setup_lock lock(fd);
  const auto ex = co_await asio::this_coro::executor;
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return lock;
    const int e = errno;
    if (e != EWOULDBLOCK && e != EINTR)
      co_return error(fmt::format("Failed to lock '{}'", shown),
                      boost::system::error_code(e, boost::system::system_category()));
    if (!told) {
      QVX_INFO(log_target, "Waiting for another setup to finish ({})", shown);
      told = true;
    }
    asio::steady_timer timer(ex, poll_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace qvx::client
