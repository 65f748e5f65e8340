#pragma once
// Carries out the chosen subcommand.

#include "client/cli.hpp"
#include "client/config.hpp"
#include "client/session/client_state.hpp"
#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/awaitable.hpp>

namespace qvx::client {

// Runs `command` to its end on the calling executor. Result: nothing, or the
// error that ends the process with status 1 (its outermost message is printed).
// Cancellation ends the command where it waits; the configuration file is only
// ever replaced whole, so no half-written state is left.
boost::asio::awaitable<result<void>> run_command(cli command, shared_config_ptr config,
                                                 command_sender commands_tx,
                                                 command_receiver commands_rx);

}  // namespace qvx::client
