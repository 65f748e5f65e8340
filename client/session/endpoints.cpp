#include "client/session/endpoints.hpp"

#include "client/session/handlers.hpp"

namespace qvx::client {

std::optional<std::uint16_t> local_server_port(const endpoint_handle&) { return std::nullopt; }

boost::asio::awaitable<result<void>> start_endpoint(client_state&, proto::server_endpoint endpoint,
                                                    const fair_sender&, const event_sender& events) {
  proto::message ack{proto::endpoint_ack{std::move(endpoint)}};
  if (co_await events.send(std::move(ack)) != async::send_status::sent)
    co_return error("Can't send EndpointAck event");
  co_return result<void>{};
}

}  // namespace qvx::client
