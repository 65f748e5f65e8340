// Several messages written together: each keeps its own frame, whatever the
// length form of its header.

#include "common/protocol/codec.hpp"
#include "common/transport/websocket.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qvx {
namespace {

namespace asio = boost::asio;

// A plain WebSocket connection to `host_port`.
asio::awaitable<result<websocket_connection>> connect_plain(std::string host_port) {
  transport_config cfg;
  cfg.websocket = websocket_config{false};
  cfg.tcp.connect_timeout_secs = 5;
  auto transport = build_transport(cfg).value();
  connect_target target{std::move(host_port), std::nullopt};
  auto conn = co_await websocket_connect(std::move(transport), std::move(target));
  co_return conn;
}

asio::awaitable<result<void>> send_batch(std::string host_port, std::vector<proto::message> msgs,
                                         std::optional<websocket_connection>* keep) {
  auto conn = co_await connect_plain(std::move(host_port));
  if (!conn) co_return conn.error();
  auto& c = keep->emplace(std::move(*conn));
  // Twice, so the second batch reuses the connection's frame buffer.
  if (auto r = co_await c.send_all(msgs); !r) co_return r;
  co_return co_await c.send_all(msgs);
}

TEST(WebsocketBatch, EveryMessageKeepsItsFrame) {
  test::test_server server;
  asio::io_context io;
  std::optional<websocket_connection> conn;
  // Payloads whose frames use the 7-bit, 16-bit and 64-bit length forms.
  const std::vector<std::size_t> sizes = {10, 300, 70000, 0};
  std::vector<proto::message> msgs;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    proto::bytes data(sizes[i]);
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>(i * 31 + j);
    msgs.emplace_back(proto::data_channel_data{static_cast<std::uint32_t>(i + 1), std::move(data)});
  }
  auto r = test::run_io(io, send_batch(server.host_port(), msgs, &conn));
  ASSERT_TRUE(r) << r.error().joined();
  ASSERT_TRUE(server.wait_until([&] { return server.received_count() == 2 * msgs.size(); }));
  const auto got = server.received();
  ASSERT_EQ(got.size(), 2 * msgs.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].message, msgs[i % msgs.size()]) << i;
  EXPECT_EQ(server.decode_errors(), 0u);
  conn.reset();
  server.stop();
  test::drain_io(io);
}

asio::awaitable<result<std::vector<bool>>> recv_three(std::string host_port, test::test_server* server,
                                                     std::optional<websocket_connection>* keep) {
  auto conn = co_await connect_plain(std::move(host_port));
  if (!conn) co_return conn.error();
  auto& c = keep->emplace(std::move(*conn));
  std::vector<bool> held;
  if (!server->wait_until([&] { return server->newest_connection() != 0; })) co_return error("no connection");
  const auto id = server->newest_connection();
  server->run_on_server_thread([&] {
    std::vector<proto::bytes> frames;
    for (std::uint32_t i = 1; i <= 3; ++i)
      frames.push_back(proto::encode_message(proto::message{proto::data_channel_ack{i, i}}));
    server->send_encoded_now(id, frames);
  });
  for (int i = 0; i < 3; ++i) {
    auto m = co_await c.recv();
    if (!m || !*m) co_return error("no message");
    held.push_back(c.holds_input());
  }
  co_return held;
}

// Frames that came in one read are returned one by one while the connection says
// it holds more; once the last is returned, the next receive needs the stream.
TEST(WebsocketBatch, HoldsInputUntilABurstIsAllReturned) {
  test::test_server server;
  asio::io_context io;
  std::optional<websocket_connection> conn;
  auto r = test::run_io(io, recv_three(server.host_port(), &server, &conn));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(*r, (std::vector<bool>{true, true, false}));
  conn.reset();
  server.stop();
  test::drain_io(io);
}

}  // namespace
}  // namespace qvx
