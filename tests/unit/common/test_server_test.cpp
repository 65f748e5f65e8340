// The test server's protocol side, driven by the agent's own WebSocket client: the
// hello answers, heartbeats, pushes, recording and the connection controls that the
// session tests rely on.

#include "common/protocol/messages.hpp"
#include "common/transport/websocket.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qvx
