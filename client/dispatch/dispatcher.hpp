#pragma once
// Carries out the chosen subcommand.

#include "client/cli.hpp"
#include "client/config.hpp"
#include "client/ping.hpp"
#include "client/session/client_state.hpp"
#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace qvx::client {

// Runs `command` to its end on the calling executor. Result: nothing, or the
// error that ends the process with status 1 (its outermost message is printed).
// Cancellation ends the command where it waits; the configuration file is only
// ever replaced whole, so no half-written state is left.
boost::asio::awaitable<result<void>> run_command(cli command, shared_config_ptr config,
                                                 command_sender commands_tx,
                                                 command_receiver commands_rx);

// Where a session command meets the outside world; run_command uses the process's
// own streams, the terminal and the real client task.
struct dispatch_io {
  int out_fd = 1;
  int err_fd = 2;
  // Override of the terminal checks (drawing of spinner and bars, listing colours).
  std::optional<bool> draw;
  std::optional<bool> colour;
  std::FILE* input = stdin;          // the e-mail of `login`
  std::string tty_path = "/dev/tty";  // the hidden password read
  std::function<const char*(const char*)> getenv;  // null: the process environment
  // Starts the client task with its ends of the queues; null: run_client_task,
  // spawned and detached on the dispatcher's executor.
  std::function<void(session_options, shared_config_ptr, command_receiver, event_sender)> start_client;
  // The round-trip test's timings (tests shorten them).
  ping_settings ping;
};

boost::asio::awaitable<result<void>> run_command_with(cli command, shared_config_ptr config,
                                                      command_sender commands_tx,
                                                      command_receiver commands_rx, dispatch_io io);

}  // namespace qvx::client
