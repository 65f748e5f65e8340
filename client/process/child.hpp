#pragma once
// A started program without any async machinery: its pid, a pidfd to wait on (no
// SIGCHLD handler), and the read ends of its stdout and stderr pipes. Each program
// leads a process group of its own, and signals go to the whole group, so what it
// forked (workers, a launcher's server) stops with it. Whatever happens to the
// owner, the program is reaped: a child still unreaped when this object goes is
// killed with its group and waited for.

#include "common/error.hpp"

#include <chrono>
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
  // How long the program gets between SIGTERM and SIGKILL when the agent exits
  // (stop_all_children); zero: whatever the exiting agent allows every program.
  std::chrono::milliseconds exit_grace{0};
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

  // Starts the program with stdout and stderr on new pipes, stdin inherited (the
  // null device when the agent's is a terminal, which the program could not read
  // from its group), every other descriptor closed, signal dispositions and mask
  // reset to the defaults, in a new process group whose id is its pid, and with
  // SIGTERM as its parent-death signal: it is told to stop when the agent's process
  // ends, however it ends. Because a program that changes its user loses that
  // signal, the process's guard (started with the first program, never changing
  // its credentials) also stops the program's group when the agent is gone: SIGTERM,
  // and SIGKILL after the longer of the agent's exit grace and the program's own.
  // Errors: the system error of pipe, fork or exec (a missing program included),
  // of the guard's start or of pidfd_open, as a bare code.
  static result<child> start(const spawn_request& request);

  int pid() const noexcept { return pid_; }
  int pidfd() const noexcept { return pidfd_; }
  // Hands over the read end of a pipe (the caller closes it); -1 when taken.
  int take_stdout() noexcept;
  int take_stderr() noexcept;

  // Sends `sig` to the program's process group (to the program alone if it left
  // the group); false when nothing could be reached (everything ended or was
  // reaped). Until the program is reaped its pid cannot be reused, so the group is
  // still ours.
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

// Stops every program started by child::start and not yet reaped, for an agent that
// is about to exit: SIGTERM to each program's group, up to `grace` for the programs
// to end (a program that asked for longer when it started gets its own grace),
// then SIGKILL to every group still there. Blocking and thread-safe (not
// async-signal-safe: call it from a thread, not a signal handler). Reaping by the
// programs' owners waits meanwhile, so no group id can be reused under it.
void stop_all_children(std::chrono::milliseconds grace) noexcept;

// Whether a started program is not reaped yet.
bool any_children() noexcept;

// Called before every program is started (null: nothing): whoever stops the
// programs when the agent exits must be ready before one exists.
void set_before_child_start(void (*hook)()) noexcept;

}  // namespace qvx::client
