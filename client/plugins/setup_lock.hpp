#pragma once
// Installing a shared component (a runtime, a server build) into the cache must not
// run twice at once: two endpoints that start together, or two agents of one user,
// would unpack over each other. The lock is an flock on a file beside the
// component, so it holds between processes and between tasks of this one alike.

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace qvx::client {

class setup_lock {
 public:
  setup_lock() = default;
  explicit setup_lock(int fd) noexcept : fd_(fd) {}
  setup_lock(setup_lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  setup_lock& operator=(setup_lock&& other) noexcept;
  setup_lock(const setup_lock&) = delete;
  setup_lock& operator=(const setup_lock&) = delete;
  ~setup_lock();

  bool held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the exclusive lock on `path` (created when missing), waiting while another
// holder keeps it; released when the returned value goes. Errors: the file cannot
// be opened or locked ("Failed to lock '<path>'"). Cancelled while waiting: nothing
// is held.
boost::asio::awaitable<result<setup_lock>> acquire_setup_lock(std::filesystem::path path);

}  // namespace qvx::client
