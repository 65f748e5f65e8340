/*
 * Writes a whole buffer through repeated ::write calls and keeps, in one atomic, the errno of the
 * first failed standard-output write that was not EPIPE.
 */
#include "common/fd_write.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qvx {
namespace {
std::atomic<int> first_stdout_error{0};
}  // namespace

void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 leaves errno unset, so it is counted as EIO.
      const int e = n < 0 ? errno : EIO;
      if (fd == STDOUT_FILENO && e != EPIPE) {
        int none = 0;
        first_stdout_error.compare_exchange_strong(none, e);
      }
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

int stdout_write_error() noexcept { return first_stdout_error.load(); }

}  // namespace qvx
