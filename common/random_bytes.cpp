/*
 * Fills a buffer with kernel randomness through getrandom, looping over short reads and
 * interrupted calls. Only when the system call is absent does it read the still-missing bytes from
 * /dev/urandom.
 */
#include "common/random_bytes.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace qvx {

namespace {

bool from_urandom(std::span<std::uint8_t> out) noexcept {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a real read error stops the loop, and the size check below then reports
    // false.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == out.size();
}

}  // namespace

bool fill_random(std::span<std::uint8_t> out) noexcept {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n >= 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // Only the unfilled tail goes to the fallback, so bytes already obtained are kept.
    if (errno == ENOSYS) return from_urandom(out.subspan(got));
    return false;
  }
  return true;
}

}  // namespace qvx
