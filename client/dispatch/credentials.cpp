#include "client/dispatch/credentials.hpp"

#include "client/process/stop_watcher.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qvx::client {
namespace {

// The terminal whose echo is off, and its settings before; read by the Ctrl-C
// watcher's clean-up, so it is published only after the settings are stored.
std::atomic<int> hidden_fd{-1};
termios saved_settings{};

void restore_terminal() {
  const int fd = hidden_fd.load();
  if (fd < 0) return;
  ::tcsetattr(fd, TCSANOW, &saved_settings);
  // The user's Ctrl-C left the cursor after the prompt.
  (void)!::write(fd, "\n", 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

result<std::string> read_trimmed_line(std::FILE* in) {
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) return error(std::error_code(errno ? errno : EIO, std::generic_category()));
      break;
    }
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (!valid_utf8(line)) return error(std::string("stream did not contain valid UTF-8"));
  std::size_t b = 0, e = line.size();
  while (b < e && is_space(line[b])) ++b;
  while (e > b && is_space(line[e - 1])) --e;
  return result<std::string>(boost::system::in_place_value, line.substr(b, e - b));
}

std::string read_hidden_line(const std::string& tty_path) {
  const int fd = ::open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  termios before{};
  if (::tcgetattr(fd, &before) != 0) {
    ::close(fd);
    return {};
  }
  saved_settings = before;
  hidden_fd.store(fd);
  set_sigint_cleanup(&restore_terminal);

  termios quiet = before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the Enter still moves to the next line
  std::string line;
  bool ok = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  while (ok) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &before);
  set_sigint_cleanup(nullptr);
  hidden_fd.store(-1);
  ::close(fd);
  if (!ok) return {};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace qvx::client
