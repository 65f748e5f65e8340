#include "client/session/handlers.hpp"

namespace qvx::client {

void create_data_channel(client_state&, proto::create_data_channel_with_id, const fair_sender&) {}
boost::asio::awaitable<void> route_channel_data(client_state&, proto::message) { co_return; }
void close_data_channel(client_state&, const proto::data_channel_eof&) {}
void ack_data_channel(client_state&, const proto::data_channel_ack&) {}

}  // namespace qvx::client
