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

// Sets the soft limit of open files to the hard limit; failures are ignored.
void raise_open_file_limit() noexcept;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file
// opened later takes a standard stream's number.
void reopen_closed_standard_streams() noexcept;

// The process: parse, initialize, run, report; returns the exit status.
int run_main(int argc, char** argv);

}  // namespace qvx::client
