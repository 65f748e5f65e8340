#pragma once
// How the agent ends when it is told to stop (Ctrl-C, SIGTERM, a hang-up), and what
// it always does first whatever way it ends: stop the programs it supervises and
// remove the files that must not outlive it.
//
// Supervised programs run in process groups of their own (child.hpp), out of reach
// of the terminal's Ctrl-C and hang-up: nothing but the agent stops them.

#include "common/error.hpp"

#include <chrono>
#include <string>

namespace qvx::client {

// How long supervised programs get between SIGTERM and SIGKILL when the agent ends.
inline constexpr std::chrono::milliseconds exit_grace{5000};

// From now on SIGINT ends the process with status 1, and SIGTERM and SIGHUP as
// those signals do, once the cleanup below has run, every supervised program has
// been stopped and the registered files are removed (at once when there is none
// of that work). A SIGHUP that the agent was started with ignored (nohup) stays
// ignored. The thread that does that work is started by the first work it gets (a
// cleanup, a file to remove, a supervised program), so a command that gives it
// none runs without it. Error "Error setting Ctrl-C handler" when a handler cannot
// be installed.
result<void> install_sigint_watcher();

// A function the watcher calls just before it ends the process, e.g. to restore a
// terminal whose echo is off while a password is read. Null: none. It runs on the
// watcher thread while other threads go on.
void set_sigint_cleanup(void (*cleanup)()) noexcept;

// While it lives, `path` is removed whenever the agent ends before it is gone: by
// a stop signal, a hand-over to an upgrade, or the end of the command. For files
// that must not outlive the agent (the report's archive, which holds the logs and
// the machine id; a supervised server's process-id file). Removed after the
// supervised programs have been stopped. Thread-safe.
class removed_at_exit {
 public:
  explicit removed_at_exit(std::string path);
  ~removed_at_exit();
  removed_at_exit(const removed_at_exit&) = delete;
  removed_at_exit& operator=(const removed_at_exit&) = delete;

 private:
  std::string path_;
};

// Stops every supervised program (SIGTERM, SIGKILL after `grace`) and then
// removes every file registered with removed_at_exit: what the agent does on each
// way out before the process ends. Blocking; not async-signal-safe.
void stop_children_and_remove_files(std::chrono::milliseconds grace) noexcept;

}  // namespace qvx::client
