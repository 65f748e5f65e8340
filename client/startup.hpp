#pragma once
// Everything that runs before a command does its work, and how the process ends.

#include "client/cli.hpp"
#include "client/config.hpp"
#include "client/logging.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace qvx::client {

struct initialized {
  log_guard guard;
  shared_config_ptr config;
};

// Raises the open-file limit, creates the log directory, starts logging and loads
// (or creates) the configuration. On a configuration error the log is flushed
// before the error is returned.
result<initialized> initialize(const cli& command);

// Runs main_task to its end on the calling thread, then cancels whatever it left.
result<void> run_runtime(cli command, shared_config_ptr config);

// Installs the Ctrl-C watcher and runs the dispatcher. Result: the command's.
boost::asio::awaitable<result<void>> main_task(cli command, shared_config_ptr config);

// SIGINT from now on ends the process with status 1, and SIGTERM as SIGTERM does,
// once the cleanup below has run and every supervised program has been stopped
// (at once when there is none). The thread that does that work is started by the
// first work it gets (a cleanup, a file to remove, a supervised program), so a
// command that gives it none runs without it. Error "Error setting Ctrl-C
// handler" when the handler cannot be installed.
result<void> install_sigint_watcher();

// A function the Ctrl-C watcher calls just before it ends the process, e.g. to
// restore a terminal whose echo is off while a password is read. Null: none.
// It runs on the watcher thread while other threads go on.
void set_sigint_cleanup(void (*cleanup)()) noexcept;

// While it lives, the watcher of Ctrl-C and SIGTERM removes `path` before it ends
// the process: a file that must not outlive an interrupted command (the report's
// archive, which holds the logs and the machine id). Thread-safe.
class removed_on_sigint {
 public:
  explicit removed_on_sigint(std::string path);
  ~removed_on_sigint();
  removed_on_sigint(const removed_on_sigint&) = delete;
  removed_on_sigint& operator=(const removed_on_sigint&) = delete;

 private:
  std::string path_;
};

// Sets the soft limit of open files to the hard limit; failures are ignored.
void raise_open_file_limit() noexcept;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file
// opened later takes a standard stream's number.
void reopen_closed_standard_streams() noexcept;

// The process: parse, initialize, run, report; returns the exit status.
int run_main(int argc, char** argv);

}  // namespace qvx::client
