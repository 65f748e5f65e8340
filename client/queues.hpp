#pragma once
// The queues that tie the dispatcher, the session, plugin endpoints, downloads and
// supervised programs together. They live below all of those folders so each one
// depends only on what is beneath it.

#include "common/async/bounded_channel.hpp"
#include "common/protocol/messages.hpp"

#include <cstddef>

namespace qvx::client {

// Commands from the dispatcher to the session, and events back.
inline constexpr std::size_t command_queue_capacity = 1024;
inline constexpr std::size_t event_queue_capacity = 1024;
using command_sender = async::bounded_sender<proto::message>;
using command_receiver = async::bounded_receiver<proto::message>;
using event_sender = async::bounded_sender<proto::message>;
using event_receiver = async::bounded_receiver<proto::message>;

// The two queues of one plugin endpoint (and of downloads and unpacking that it
// lends them to): progress and errors towards the server, commands (Break) from
// the session.
inline constexpr std::size_t progress_queue_capacity = 1024;
inline constexpr std::size_t plugin_command_queue_capacity = 1;
using progress_sender = async::bounded_sender<proto::message>;
using progress_receiver = async::bounded_receiver<proto::message>;
using plugin_command_sender = async::bounded_sender<proto::message>;
using plugin_command_receiver = async::bounded_receiver<proto::message>;

}  // namespace qvx::client
