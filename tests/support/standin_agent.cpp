#include "tests/support/standin_agent.hpp"

#include "client/session/handlers.hpp"
#include "common/fair_queue.hpp"
#include "common/transport/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qvx::test {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<const websocket_transport> plain_transport() {
  transport_config cfg;
  cfg.websocket = websocket_config{false};
  cfg.tcp.connect_timeout_secs = 5;
  return build_transport(cfg).value();
}

// What is queued leaves together, up to 64 messages per write.
awaitable<void> pump(fair_receiver* rx, websocket_connection* conn) {
  std::vector<proto::message> batch;
  while (auto m = co_await rx->recv()) {
    batch.clear();
    batch.push_back(std::move(*m));
    // Example: with 100 messages waiting, the first send carries 64 (one awaited, 63 taken without
    // waiting) and the next carries 36.
    while (batch.size() < 64) {
      auto more = rx->try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    auto sent = co_await conn->send_all(batch);
    if (!sent) break;
  }
}

awaitable<void> session(standin_agent* a, std::string host_port, proto::protocol protocol, std::uint16_t local_port) {
  auto transport = plain_transport();
  connect_target target{host_port, std::nullopt};
  auto conn = co_await websocket_connect(std::move(transport), std::move(target));
  // A failed connect sets ended while acked stays false, so a waiting test can tell the two
  // outcomes apart.
  if (!conn) {
    a->ended = true;
    co_return;
  }
  proto::message hello{proto::agent_hello{}};
  (void)co_await conn->send(std::move(hello));
  proto::endpoint_start start;
  start.local_proto = protocol;
  start.local_addr = "127.0.0.1";
  start.local_port = local_port;
  proto::message sm{std::move(start)};
  (void)co_await conn->send(std::move(sm));
  auto [fair, fair_rx] = fair_channel::create();
  // The pump holds pointers to fair_rx and the connection, both locals of this coroutine, so this
  // frame has to outlive the pump.
  asio::co_spawn(a->io, pump(&fair_rx, &*conn), asio::detached);
  for (;;) {
    auto r = co_await conn->recv();
    // Stops on a receive error and also on an empty message.
    if (!r || !*r) break;
    auto& m = **r;
    if (m.is<proto::endpoint_ack>()) {
      a->acked = true;
    } else if (auto* c = m.get_if<proto::create_data_channel_with_id>()) {
      client::create_data_channel(a->state, std::move(*c), fair);
    } else if (m.is<proto::data_channel_data>() || m.is<proto::data_channel_data_udp>()) {
      co_await client::route_channel_data(a->state, std::move(m));
    } else if (auto* e = m.get_if<proto::data_channel_eof>()) {
      client::close_data_channel(a->state, *e);
    } else if (auto* k = m.get_if<proto::data_channel_ack>()) {
      client::ack_data_channel(a->state, *k);
    }
  }
  // As the real session does at its end: the fair queue closes, the map empties.
  fair_rx.close();
  a->state.data_channels->clear();
  // The pump has seen the close; let it go before the connection does.
  asio::steady_timer settle(a->io, std::chrono::milliseconds(1));
  co_await settle.async_wait(use_tuple);
  a->ended = true;
}

}  // namespace

standin_agent::standin_agent() {
  state.executor = io.get_executor();
  // The work guard keeps run() from returning while the session only waits.
  thread = std::thread([this] { io.run(); });
}

standin_agent::~standin_agent() {
  // The guard goes first and stop() follows, so run() returns even with coroutines pending, and
  // the join comes before state and io are destroyed.
  work.reset();
  io.stop();
  if (thread.joinable()) thread.join();
}

void standin_agent::start(std::string host_port, proto::protocol protocol, std::uint16_t local_port) {
  ended = false;
  acked = false;
  asio::co_spawn(io, session(this, std::move(host_port), protocol, local_port), asio::detached);
}

}  // namespace qvx::test
