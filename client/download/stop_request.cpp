/*
 * Reads commands until Break or Stop (stop_cancelled) or a closed channel (stop_channel_closed),
 * discarding all others.
 */
#include "client/download/stop_request.hpp"

namespace qvx::client {

boost::asio::awaitable<stop_reason> next_stop_request(plugin_command_receiver& commands) {
  for (;;) {
    auto m = co_await commands.recv();
    if (!m) co_return stop_channel_closed;
    if (m->is<proto::break_>() || m->is<proto::stop>()) co_return stop_cancelled;
  }
}

}  // namespace qvx::client
