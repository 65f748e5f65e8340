#pragma once
// Carries out the chosen subcommand.

#include "client/cli.hpp"
#include "client/config.hpp"
#include "common/async/bounded_channel.hpp"
#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/awaitable.hpp>

namespace qvx::client {

// The queue of commands from the dispatcher to the client session.
inline constexpr std::size_t command_queue_capacity = 1024;
using command_sender = async::bounded_sender<proto::message>;
using command_receiver = async::bounded_receiver<proto::message>;

// Runs `command` to its end on the calling executor. Result: nothing, or the
// error that ends the process with status 1 (its outermost message is printed).
// Cancellation ends the command where it waits; the configuration file is only
// ever replaced whole, so no half-written state is left.
boost::asio::awaitable<result<void>> run_command(cli command, shared_config_ptr config,
                                                 command_sender commands_tx,
                                                 command_receiver commands_rx);

}  // namespace qvx::client
