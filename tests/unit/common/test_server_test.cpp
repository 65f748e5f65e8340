// The test server's protocol side, driven by the agent's own WebSocket client: the
// hello answers, heartbeats, pushes, recording and the connection controls that the
// session tests rely on.

#include "common/protocol/messages.hpp"
#include "common/transport/websocket.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include "common/protocol/codec.hpp"
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace qvx {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::hello_reply;
using test::test_server;

std::shared_ptr<const websocket_transport> plain_transport() {
  transport_config cfg;
  cfg.websocket = websocket_config{false};
  cfg.tcp.connect_timeout_secs = 5;
  return build_transport(cfg).value();
}

// Connects, sends a hello and returns the first answer (none: closed by the server).
awaitable<result<std::optional<proto::message>>> hello_exchange(std::string host_port,
                                                               std::optional<websocket_connection>* keep) {
  auto transport = plain_transport();
  connect_target target{std::move(host_port), std::nullopt};
  auto conn = co_await websocket_connect(std::move(transport), std::move(target));
  if (!conn) co_return conn.error();
  proto::agent_hello hello;
  hello.agent_id = "agent";
  proto::message m{std::move(hello)};
  if (auto sent = co_await conn->send(std::move(m)); !sent) co_return sent.error();
  auto answer = co_await conn->recv();
  keep->emplace(std::move(*conn));
  co_return answer;
}

struct TestServer : ::testing::Test {
  asio::io_context io;
  std::optional<websocket_connection> conn;

  result<std::optional<proto::message>> exchange(const test_server& server) {
    conn.reset();
    return test::run_io(io, hello_exchange(server.host_port(), &conn));
  }
  void TearDown() override {
    conn.reset();
    test::drain_io(io);
  }
};

TEST_F(TestServer, AnswersEachHelloAsScriptedAndRecordsIt) {
  test_server server;
  server.set_hello_replies({hello_reply::ack_with("tok"), hello_reply::redirect_to("127.0.0.1:1"),
                            hello_reply::error_of(proto::error_kind::fatal, "nope"),
                            hello_reply::send(proto::message{proto::stop{}}), hello_reply::closing()});

  auto r = exchange(server);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE((*r)->is<proto::agent_ack>());
  EXPECT_EQ((*r)->get_if<proto::agent_ack>()->token, "tok");

  r = exchange(server);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->get_if<proto::redirect>()->host_and_port, "127.0.0.1:1");

  r = exchange(server);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE((*r)->is<proto::error>());
  EXPECT_EQ((*r)->get_if<proto::error>()->kind, proto::error_kind::fatal);
  EXPECT_EQ((*r)->get_if<proto::error>()->message, "nope");

  r = exchange(server);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->is<proto::stop>());

  // The last reply repeats: a closing handshake instead of an answer.
  for (int i = 0; i < 2; ++i) {
    r = exchange(server);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_FALSE(*r);
  }

  EXPECT_EQ(server.connections(), 6u);
  const auto all = server.received();
  ASSERT_EQ(all.size(), 6u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].connection, i + 1);
    EXPECT_EQ(all[i].index, i);
    ASSERT_TRUE(all[i].message.is<proto::agent_hello>());
    EXPECT_EQ(all[i].message.get_if<proto::agent_hello>()->agent_id, "agent");
  }
}

TEST_F(TestServer, DropAndSilenceLeaveTheClientWithoutAnAnswer) {
  test_server server;
  server.set_hello_replies({hello_reply::dropping()});
  auto r = exchange(server);
  EXPECT_TRUE(!r || !*r);  // a cut plain stream reads as an end or an error

  server.set_hello_replies({hello_reply::silent()});
  conn.reset();
  auto c = test::run_io(io, websocket_connect(plain_transport(), connect_target{server.host_port(), std::nullopt}));
  ASSERT_TRUE(c);
  c->set_io_limits(std::chrono::milliseconds(200), std::chrono::seconds(5));
  proto::message hello{proto::agent_hello{}};
  ASSERT_TRUE(test::run_io(io, c->send(std::move(hello))));
  auto answer = test::run_io(io, c->recv());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().joined().rfind("Timeout reading message", 0), 0u) << answer.error().joined();
}

awaitable<bool> answer_heartbeats(websocket_connection& conn, int count) {
  for (int i = 0; i < count; ++i) {
    auto m = co_await conn.recv();
    if (!m || !*m) co_return false;
    if ((*m)->is<proto::heart_beat>()) {
      proto::message beat{proto::heart_beat{}};
      auto sent = co_await conn.send(std::move(beat));
      if (!sent) co_return false;
    }
  }
  co_return true;
}

TEST_F(TestServer, HeartbeatsPushesHooksAndWaits) {
  test_server server;
  std::atomic<int> hooked{0};
  server.on_message([&](test_server::peer& p, const proto::message& m) {
    if (!m.is<proto::endpoint_list>()) return false;
    ++hooked;
    p.send(proto::message{proto::endpoint_list_ack{}});
    return true;
  });
  auto r = exchange(server);
  ASSERT_TRUE(r && *r && (*r)->is<proto::agent_ack>());
  ASSERT_TRUE(server.wait_until([&] { return server.newest_connection() == 1; }));

  // Pushed messages arrive in order, before the hook's answer to what is sent next.
  ASSERT_TRUE(server.send(proto::message{proto::progress{}}));
  ASSERT_TRUE(server.send(proto::message{proto::stop{}}));
  proto::message list{proto::endpoint_list{}};
  ASSERT_TRUE(test::run_io(io, conn->send(std::move(list))));
  std::vector<int> kinds;
  for (int i = 0; i < 3; ++i) {
    auto m = test::run_io(io, conn->recv());
    ASSERT_TRUE(m && *m);
    kinds.push_back((*m)->field_number());
  }
  EXPECT_EQ(kinds, (std::vector<int>{18, 16, 20}));
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_TRUE(server.wait_for_kind<proto::endpoint_list>());

  server.set_heartbeat_interval(std::chrono::milliseconds(20));
  EXPECT_TRUE(test::run_io(io, answer_heartbeats(*conn, 3)));
  ASSERT_TRUE(server.wait_until([&] { return server.heartbeats().answered >= 3; }));
  EXPECT_GE(server.heartbeats().sent, 3u);
  EXPECT_GT(server.heartbeats().last_rtt.count(), 0);
  server.set_heartbeat_interval(std::chrono::milliseconds(0));

  // A bounded wait for something that never comes ends in time.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.wait_for_kind<proto::redirect>(std::chrono::milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

  // The server's close is a closing handshake: the client reads an orderly end.
  server.close_connection();
  for (;;) {
    auto m = test::run_io(io, conn->recv());
    ASSERT_TRUE(m) << m.error().joined();
    if (!*m) break;
  }
  EXPECT_TRUE(server.wait_until([&] { return server.open_connections() == 0; }));
  EXPECT_FALSE(server.send(proto::message{proto::stop{}}));
}

// A raw client: the upgrade, then frames written by hand. Reads give up after 5 s.
struct raw_client {
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  explicit raw_client(std::uint16_t port) {
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /endpoint/v3 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char ch;
      if (asio::read(s, asio::buffer(&ch, 1)) != 1) break;
      head += ch;
    }
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  }
  void frame(std::uint8_t first, std::span<const std::uint8_t> payload) {
    asio::write(s, asio::buffer(masked(first, payload)));
  }
  static std::vector<std::uint8_t> masked(std::uint8_t first, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> f{first};
    const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    if (payload.size() < 126) {
      f.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else {
      f.push_back(0x80 | 127);
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(std::uint64_t{payload.size()} >> (8 * i)));
    }
    f.insert(f.end(), mask, mask + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i & 3]);
    return f;
  }
  // The next frame from the server: opcode and payload (opcode 0xFF: none).
  std::pair<std::uint8_t, std::vector<std::uint8_t>> next() {
    std::uint8_t h[2];
    boost::system::error_code ec;
    if (asio::read(s, asio::buffer(h), ec) != 2) return {0xFF, {}};
    std::uint64_t n = h[1] & 0x7F;
    if (n >= 126) {
      std::uint8_t ext[8];
      const std::size_t k = n == 126 ? 2 : 8;
      asio::read(s, asio::buffer(ext, k), ec);
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
    }
    std::vector<std::uint8_t> p(n);
    asio::read(s, asio::buffer(p), ec);
    return {static_cast<std::uint8_t>(h[0] & 0x0F), std::move(p)};
  }
};

// What the agent never sends but a server must take: a message in fragments with a
// ping between them, an unmasked frame, and a frame over the size limit.
TEST(TestServerFraming, FragmentsPingsAndRefusedFrames) {
  test_server server({.max_message = 1 << 16});
  proto::agent_hello hello;
  hello.agent_id = std::string(300, 'a');  // a 16-bit length in the first fragment's message
  const auto bytes = proto::encode_message(proto::message{hello});
  {
    raw_client c(server.port());
    const auto half = bytes.size() / 2;
    c.frame(0x02, std::span(bytes).first(half));                  // binary, not final
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    c.frame(0x89, ping);                                           // ping between the fragments
    c.frame(0x80, std::span(bytes).subspan(half));                 // final continuation
    auto pong = c.next();
    EXPECT_EQ(pong.first, 0x0A);
    EXPECT_EQ(pong.second, std::vector<std::uint8_t>(ping, ping + 4));
    auto ack = c.next();
    ASSERT_EQ(ack.first, 0x02);
    auto decoded = proto::decode_message(ack.second);
    ASSERT_TRUE(decoded && decoded->is<proto::agent_ack>());
    auto got = server.wait_for_kind<proto::agent_hello>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message.get_if<proto::agent_hello>()->agent_id, hello.agent_id);
  }
  struct refused {
    const char* name;
    std::vector<std::uint8_t> raw;  // written as is after the upgrade
    std::uint16_t code;
  };
  std::vector<std::uint8_t> too_big{0x82, 0x80 | 127, 0, 0, 0, 0, 0, 2, 0, 0, 1, 2, 3, 4};
  const std::vector<refused> rows{
      {"unmasked", {0x82, 0x02, 0x42, 0x00}, 1002},
      {"over the limit", too_big, 1009},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    raw_client c(server.port());
    asio::write(c.s, asio::buffer(r.raw));
    auto close = c.next();
    ASSERT_EQ(close.first, 0x08);
    ASSERT_EQ(close.second.size(), 2u);
    EXPECT_EQ((close.second[0] << 8) | close.second[1], r.code);
  }
  EXPECT_EQ(server.decode_errors(), 0u);
}

// The batch hook runs once the messages one read brought have all been handled,
// before the connection is read again: three frames in one write, one call after
// the third.
TEST(TestServerFraming, TheBatchHookFollowsTheMessagesOfOneRead) {
  std::mutex m;
  std::size_t handled = 0;
  std::vector<std::size_t> seen;  // messages handled at each call of the batch hook
  std::condition_variable called;
  test_server server;  // stopped first: its thread is gone before what the hooks use
  server.on_message([&](test_server::peer&, proto::message&) {
    std::lock_guard lock(m);
    ++handled;
    return true;
  });
  server.on_batch_end([&] {
    {
      std::lock_guard lock(m);
      seen.push_back(handled);
    }
    called.notify_all();
  });
  raw_client c(server.port());
  const auto beat = proto::encode_message(proto::message{proto::heart_beat{}});
  std::vector<std::uint8_t> three;
  for (int i = 0; i < 3; ++i) {
    const auto f = raw_client::masked(0x82, beat);
    three.insert(three.end(), f.begin(), f.end());
  }
  asio::write(c.s, asio::buffer(three));
  std::unique_lock lock(m);
  ASSERT_TRUE(called.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty() && seen.back() == 3; }));
  for (auto n : seen) EXPECT_TRUE(n == 0 || n == 3) << n;
}

// Frames written at once from the server's thread: a socket that takes only part of
// them gets the rest through the connection's writer, and frames sent meanwhile (at
// once or not) never overtake them.
TEST(TestServerFraming, FramesWrittenAtOnceKeepTheirOrderWhenTheSocketIsFull) {
  test_server server;
  raw_client c(server.port());
  ASSERT_TRUE(server.wait_until([&] { return server.newest_connection() != 0; }));
  const auto conn = server.newest_connection();
  auto payload = [](std::size_t n, std::uint8_t seed) {
    proto::bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
  };
  // Far more than the socket holds while the client reads nothing.
  std::vector<proto::bytes> expected{payload(10, 1), payload(8u << 20, 2), payload(300, 3), payload(20, 4),
                                     payload(40000, 5)};
  server.run_on_server_thread([&] {
    std::vector<proto::bytes> first{expected[0], expected[1], expected[2]};
    server.send_encoded_now(conn, first);
    server.send_encoded(conn, expected[3]);
    // The writer is busy with the rest: these wait behind it.
    std::vector<proto::bytes> last{expected[4]};
    server.send_encoded_now(conn, last);
  });
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto f = c.next();
    ASSERT_EQ(f.first, 0x02) << i;
    EXPECT_TRUE(f.second == expected[i]) << i;
  }
}

// The TLS listener, trusted the way an agent trusts it: the throw-away CA in the
// configuration's `trusted_root`. The server's close ends with close_notify, so
// the agent reads an orderly end and not a lost connection.
TEST_F(TestServer, TlsListenerWithThrowAwayCertificate) {
  test_server server({.tls = true});
  ASSERT_NE(server.tls_port(), 0);
  EXPECT_EQ(server.tls_url(), "https://127.0.0.1:" + std::to_string(server.tls_port()));
  test::temp_dir dir;
  const auto root = (dir.path / "root.pem").string();
  test::write_file(root, server.ca_cert_pem());

  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    transport_config cfg;
    cfg.tcp.connect_timeout_secs = 5;
    if (trusted) cfg.tls->trusted_root = root;
    auto transport = build_transport(cfg).value();
    connect_target target{server.tls_host_port(), std::nullopt};
    auto c = test::run_io(io, websocket_connect(std::move(transport), std::move(target)));
    if (!trusted) {
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().joined().find("certificate"), std::string::npos) << c.error().joined();
      continue;
    }
    ASSERT_TRUE(c) << c.error().joined();
    proto::message hello{proto::agent_hello{}};
    ASSERT_TRUE(test::run_io(io, c->send(std::move(hello))));
    auto answer = test::run_io(io, c->recv());
    ASSERT_TRUE(answer && *answer && (*answer)->is<proto::agent_ack>());
    server.close_connection();
    auto end = test::run_io(io, c->recv());
    ASSERT_TRUE(end) << end.error().joined();
    EXPECT_FALSE(*end);
  }
  EXPECT_TRUE(server.wait_until([&] { return server.open_connections() == 0; }));
  EXPECT_EQ(server.connections(), 1u);
}

// A remote client's bytes reach the agent as the network's server sends them: never
// more than the agent's 64 KiB of credit unacknowledged, no message over 16 KiB,
// in order, and the relay reads on whenever it holds a message's worth of credit
// (an agent that acknowledges only then still gets everything).
constexpr std::size_t relay_window = 65536;
constexpr std::size_t relay_chunk = 16384;

std::uint8_t flow_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 7) % 251); }

awaitable<void> remote_client_sends(std::uint16_t port, std::size_t total) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await s.async_connect(to, use_tuple);
  if (ec) co_return;
  std::vector<std::uint8_t> bytes(total);
  for (std::size_t i = 0; i < total; ++i) bytes[i] = flow_byte(i);
  const auto all = asio::buffer(bytes);
  co_await asio::async_write(s, all, use_tuple);
}

struct relay_flow {
  std::size_t received = 0;
  std::size_t acked = 0;
  std::size_t largest = 0;
  std::size_t most_unacked = 0;
  bool in_order = true;
};

// `ack_size` 0: each message is acknowledged when the next one arrives. Otherwise
// `ack_size` bytes only once the relay has less than a message's worth of credit.
awaitable<result<void>> agent_acking(std::string host_port, std::size_t total, std::size_t ack_size,
                                     relay_flow* flow) {
  const auto ex = co_await asio::this_coro::executor;
  auto transport = plain_transport();
  connect_target target{std::move(host_port), std::nullopt};
  auto conn = co_await websocket_connect(std::move(transport), std::move(target));
  if (!conn) co_return conn.error();
  // A relay that stops short of the window leaves this agent waiting: the read
  // limit turns that into a failure.
  conn->set_io_limits(std::chrono::seconds(10), std::chrono::seconds(10));
  proto::message hello{proto::agent_hello{}};
  if (auto sent = co_await conn->send(std::move(hello)); !sent) co_return sent.error();
  proto::endpoint_start start;
  start.local_proto = proto::protocol::tcp;
  start.local_addr = "127.0.0.1";
  start.local_port = 9;
  proto::message start_msg{std::move(start)};
  if (auto sent = co_await conn->send(std::move(start_msg)); !sent) co_return sent.error();
  std::size_t previous = 0;  // the size of the message not acknowledged yet
  while (flow->received < total) {
    auto m = co_await conn->recv();
    if (!m) co_return m.error();
    if (!*m) co_return error("closed by the server");
    if (auto* ack = (*m)->get_if<proto::endpoint_ack>()) {
      asio::co_spawn(ex, remote_client_sends(static_cast<std::uint16_t>(ack->remote_port), total), asio::detached);
      continue;
    }
    const auto* d = (*m)->get_if<proto::data_channel_data>();
    if (!d) continue;
    for (std::size_t i = 0; i < d->data.size(); ++i)
      if (d->data[i] != flow_byte(flow->received + i)) flow->in_order = false;
    flow->received += d->data.size();
    flow->largest = std::max(flow->largest, d->data.size());
    flow->most_unacked = std::max(flow->most_unacked, flow->received - flow->acked);
    std::size_t amount = ack_size;
    if (ack_size == 0) {
      amount = std::exchange(previous, d->data.size());
    } else if (flow->received - flow->acked + relay_chunk <= relay_window) {
      continue;
    }
    if (amount == 0) continue;
    proto::message ack{proto::data_channel_ack{d->channel_id, static_cast<std::uint32_t>(amount)}};
    if (auto sent = co_await conn->send(std::move(ack)); !sent) co_return sent.error();
    flow->acked += amount;
  }
  co_return result<void>{};
}

TEST_F(TestServer, RelayKeepsToTheAgentsWindowAndMessageSize) {
  test_server server({.record_data = false});
  test::test_relay relay(server);
  // Acknowledgements one message late (the relay always holds credit), and of odd
  // sizes only when the relay is nearly out of it (credit no multiple of a message).
  for (const std::size_t ack_size : {std::size_t{0}, std::size_t{20000}, relay_window}) {
    SCOPED_TRACE(ack_size);
    constexpr std::size_t total = (1u << 20) + 1234;
    relay_flow flow;
    auto done = test::run_io(io, agent_acking(server.host_port(), total, ack_size, &flow));
    ASSERT_TRUE(done) << done.error().joined() << " after " << flow.received << " bytes, " << flow.acked << " acknowledged";
    EXPECT_EQ(flow.received, total);
    EXPECT_TRUE(flow.in_order);
    EXPECT_EQ(flow.largest, relay_chunk);
    EXPECT_LE(flow.most_unacked, relay_window);
    // Acknowledged only when nearly out of credit: the relay used the window.
    if (ack_size != 0) {
      EXPECT_GT(flow.most_unacked + relay_chunk, relay_window);
    }
  }
}

}  // namespace
}  // namespace qvx
