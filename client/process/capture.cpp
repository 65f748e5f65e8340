/*
 * Runs one program to its end: child::start gives it pipes for stdout and stderr, drain reads both
 * into the result's strings until each reaches end of file, and only then is the child reaped.
 * Between reap tries the calling thread sleeps in poll on the child's pidfd.
 */
#include "client/process/capture.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qvx::client {
namespace {

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// Both pipes are drained together: a program that fills one while we block on
// the other would never end.
result<void> drain(int (&fds)[2], std::string* (&sinks)[2]) {
  char buf[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = pollfd{fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return error(errno_code(errno));
    }
    for (nfds_t k = 0; k < n; ++k) {
      // A closed writer shows as POLLHUP; the read then returns 0 and the descriptor is closed and
      // set to -1, so the loop ends once both are.
      if (p[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  return {};
}

}  // namespace

result<captured_run> run_captured(const spawn_request& request) {
  auto started = child::start(request);
  if (!started) return started.error();
  child proc = std::move(*started);
  captured_run run;
  int fds[2] = {proc.take_stdout(), proc.take_stderr()};
  std::string* sinks[2] = {&run.out, &run.err};
  auto drained = drain(fds, sinks);
  // Only an early error from drain leaves a descriptor open here.
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (!drained) return drained.error();
  for (;;) {
    auto reaped = proc.try_reap();
    if (!reaped) return reaped.error();
    if (*reaped) {
      run.status = **reaped;
      return run;
    }
    // The pidfd turns readable when the program ends, so the next try_reap gets its status.
    pollfd p{proc.pidfd(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return error(errno_code(errno));
  }
}

}  // namespace qvx::client
