#pragma once
// The session's seams: what the message loop hands to the endpoint, data-channel
// and upgrade code, and the client task the dispatcher starts. Each handler runs on
// the session's own executor, inside the loop; none of them ends the session except
// by returning an error where the result type says so.

#include "client/session/client_state.hpp"
#include "client/upgrade/upgrade.hpp"
#include "common/error.hpp"
#include "common/fair_queue.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace qvx::client {

// The body of the client task: reconnects until a session ends in order. Takes
// ownership of both queue ends and releases them when it returns.
boost::asio::awaitable<result<void>> reconnect_loop(session_options options, shared_config_ptr config,
                                                    command_receiver commands, event_sender events);

// reconnect_loop, with its error logged ("Error running client: ..."); what the
// dispatcher spawns and detaches.
boost::asio::awaitable<void> run_client_task(session_options options, shared_config_ptr config,
                                             command_receiver commands, event_sender events);

// EndpointAck: starts what must run locally and forwards the acknowledgement.
// Error only when the event queue is closed ("Can't send EndpointAck event").
boost::asio::awaitable<result<void>> start_endpoint(client_state& state, proto::server_endpoint endpoint,
                                                    const fair_sender& fair, const event_sender& events);

// Data-channel messages from the server. None of them fails the session and none
// waits: a channel whose inbound queue is past its bound is closed with an error.
void create_data_channel(client_state& state, proto::create_data_channel_with_id msg, const fair_sender& fair);
void route_channel_data(client_state& state, proto::message msg);
// Writes the server's bytes that route_channel_data left with channels' tasks to
// write together; their acknowledgements go into the fair queue. The session calls
// it once a burst of messages has been routed, and always before it waits. True
// when there was anything to write.
bool flush_data_channels(client_state& state);
void close_data_channel(client_state& state, const proto::data_channel_eof& msg);
// The end of a session (or a server-ordered upgrade): closes every channel of
// `state` and empties the map, so that every data-channel task, idle or not, ends.
void end_data_channels(client_state& state);
void ack_data_channel(client_state& state, const proto::data_channel_ack& msg);

}  // namespace qvx::client
