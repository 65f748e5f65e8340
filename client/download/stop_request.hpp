#pragma once
// Why a transfer or an unpacking running on another thread ends early. The value sits
// in an atomic int the worker polls between pieces of work.

#include "client/queues.hpp"

#include <boost/asio/awaitable.hpp>

namespace qvx::client {

enum stop_reason : int { not_stopped = 0, stop_cancelled = 1, stop_channel_closed = 2, stop_abandoned = 3 };

// Waits for the user's Break or Stop (stop_cancelled) or the end of the command
// channel (stop_channel_closed); any other command meanwhile is not for the work
// being watched and is dropped.
boost::asio::awaitable<stop_reason> next_stop_request(plugin_command_receiver& commands);

}  // namespace qvx::client
