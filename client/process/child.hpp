#pragma once
// A started program without any async machinery: its pid, a pidfd to wait on and
// signal through (no pid-reuse races, no SIGCHLD handler), and the read ends of its
// stdout and stderr pipes. Whatever happens to the owner, the program is reaped:
// a child still unreaped when this object goes is killed and waited for.

#include "common/error.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvx::client {

// Variables added to the agent's own environment; an entry replaces a variable of
// the same name, nothing is removed. Ordered, so log lines are stable.
using environment_overlay = std::map<std::string, std::string>;

struct spawn_request {
  std::string program;  // looked up in PATH when it has no "/"
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;  // none: the agent's own
  environment_overlay env;
};

// How a program ended: its exit code, or -1 when a signal ended it.
struct exit_status {
  int code = 0;
  int signal = 0;  // the signal's number when code is -1
  bool success() const noexcept { return code == 0; }
};

class child {
 public:
  child() = default;
  child(child&& other) noexcept;
  child& operator=(child&& other) noexcept;
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child();

  // Starts the program with stdout and stderr on new pipes, stdin inherited, every
  // other descriptor closed, signal dispositions and mask reset to the defaults.
  // Errors: the system error of pipe, posix_spawn (a missing program included) or
  // pidfd_open, as a bare code.
  static result<child> start(const spawn_request& request);

  int pid() const noexcept { return pid_; }
  int pidfd() const noexcept { return pidfd_; }
  // Hands over the read end of a pipe (the caller closes it); -1 when taken.
  int take_stdout() noexcept;
  int take_stderr() noexcept;

  // Sends `sig` through the pidfd; false when it could not be delivered (the
  // program has ended or was reaped).
  bool signal(int sig) noexcept;
  // Reaps the program if it has ended; nothing while it runs. Errors: waitpid's.
  result<std::optional<exit_status>> try_reap();
  bool reaped() const noexcept { return reaped_; }

 private:
  void release() noexcept;
  int pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

}  // namespace qvx::client
