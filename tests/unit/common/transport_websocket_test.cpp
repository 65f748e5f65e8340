// The WebSocket connection against the test server: the exact upgrade request,
// refused upgrades, the frame table, one frame per message, and the read, write
// and connect limits.

#include "common/log.hpp"
#include "common/protocol/codec.hpp"
#include "common/protocol/messages.hpp"
#include "common/transport/websocket.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <tuple>

namespace qvx {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::run_io;
using test::ws_server_options;
using test::ws_test_server;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Completion token returning the error code in a tuple, so failures are checked by value rather
// than thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// build_transport(...).value() fails the test at once if this config is refused.
std::shared_ptr<const websocket_transport> plain_transport(std::uint64_t timeout = 5) {
  transport_config cfg;
  cfg.websocket = websocket_config{false};
  cfg.tcp.connect_timeout_secs = timeout;
  return build_transport(cfg).value();
}

connect_target target_of(const ws_test_server& server) {
  return connect_target{server.host_port(), std::nullopt};
}

std::vector<std::uint8_t> frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  return test::server_frame(opcode, payload, fin);
}

// The fold expression appends each part in argument order; for example concat(frame(9, ...),
// frame(2, ...)) puts the ping before the binary frame.
template <class... V>
std::vector<std::uint8_t> concat(const V&... parts) {
  std::vector<std::uint8_t> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// io is declared before server, so the server is destroyed first and never outlives its
// io_context. TearDown stops the server and drains the queue so no handler runs against freed
// state.
struct websocket_fixture : ::testing::Test {
  asio::io_context io;
  std::unique_ptr<ws_test_server> server;

  // Calling start again replaces the previous server; the loop tests stop the old one first.
  void start(ws_server_options opts = {}) { server = std::make_unique<ws_test_server>(io, std::move(opts)); }
  result<websocket_connection> connect(std::shared_ptr<const websocket_transport> t = plain_transport()) {
    return run_io(io, websocket_connect(std::move(t), target_of(*server)));
  }
  void TearDown() override {
    if (server) server->stop();
    test::drain_io(io);
  }
};

using WebsocketConnect = websocket_fixture;

TEST_F(WebsocketConnect, SendsTheExactUpgradeRequestAndLogsAroundIt) {
  start();
  log::capture_guard logs(log::level::debug);
  auto conn = connect();
  ASSERT_TRUE(conn) << conn.error().joined();
  ASSERT_EQ(server->requests().size(), 1u);
  const std::string req = server->requests()[0];
  // The key must be 22 base64 characters plus "==", the length base64 gives for 16 bytes. Header
  // order and spelling are checked exactly.
  const std::regex expected(
      "GET /endpoint/v3 HTTP/1\\.1\r\nHost: 127\\.0\\.0\\.1:" + std::to_string(server->port()) +
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n\r\n");
  EXPECT_TRUE(std::regex_match(req, expected)) << req;
  const std::string url = "wss://" + server->host_port() + "/endpoint/v3";
  std::vector<std::string> lines;
  for (const auto& r : logs.sink().records())
    if (r.target == "quorvex_common::transport::websocket") lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"Connecting to " + url, "Connected"}));
  EXPECT_FALSE(conn->is_tls());

  // Two connections never share a key.
  auto second = connect();
  ASSERT_TRUE(second);
  ASSERT_EQ(server->requests().size(), 2u);
  // Both requests are cut at the offset of "Key:" in the first, which works because the host and
  // port, and so the prefix length, are the same in both.
  EXPECT_NE(server->requests()[0].substr(req.find("Key:")), server->requests()[1].substr(req.find("Key:")));
}

TEST_F(WebsocketConnect, RefusedUpgradesFailWithTheUrl) {
  using test::handshake_fault;
  // Each fault makes the server answer the upgrade wrongly in a different way. The top-level
  // message only names the URL, and at least one cause must be chained below it.
  const handshake_fault faults[] = {handshake_fault::status_200, handshake_fault::wrong_accept,
                                    handshake_fault::unrequested_subprotocol,
                                    handshake_fault::close_mid_handshake};
  for (const auto fault : faults) {
    ws_server_options opts;
    opts.fault = fault;
    ws_test_server s(io, opts);
    auto conn = run_io(io, websocket_connect(plain_transport(), target_of(s)));
    ASSERT_FALSE(conn) << static_cast<int>(fault);
    const std::string url = "wss://" + s.host_port() + "/endpoint/v3";
    EXPECT_EQ(conn.error().message(), "Failed to connect to " + url) << static_cast<int>(fault);
    EXPECT_GE(conn.error().chain().size(), 2u);
    s.stop();
  }
}

TEST_F(WebsocketConnect, FailedTcpConnectIsNotLoggedAsConnecting) {
  // A port that is held but not listening, so the connect is refused rather than timing out.
  const test::reserved_port refusing;  // nothing listens there, nor can
  const auto port = refusing.port();
  log::capture_guard logs(log::level::debug);
  auto conn = run_io(io, websocket_connect(plain_transport(),
                                           connect_target{"127.0.0.1:" + std::to_string(port), std::nullopt}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().joined(), "Connection refused (os error 111)");
  // "Connecting to" is logged only once TCP is up, so a refused connect must leave no such line.
  EXPECT_THAT(logs.sink().text(), ::testing::Not(HasSubstr("Connecting to")));
}

TEST_F(WebsocketConnect, SilentServerHitsTheConnectLimitAndTheSocketIsClosed) {
  ws_server_options opts;
  opts.fault = test::handshake_fault::silent;
  start(opts);
  const auto begin = std::chrono::steady_clock::now();
  // A limit of 1 second; the test allows up to 5 s so that a slow machine does not fail it.
  auto conn = connect(plain_transport(1));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().joined(), "WebSocket connect timed out after 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  // The server sees the client hang up without being stopped.
  for (int i = 0; i < 100 && server->finished() == 0; ++i) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server->finished(), 1u);
}

TEST_F(WebsocketConnect, RunsOverAUnixSocket) {
  test::temp_dir dir;
  ws_server_options opts;
  opts.kind = test::listen_kind::unix_socket;
  opts.unix_path = test::file_in(dir, "server.sock");
  opts.echo = true;
  start(opts);
  // "localhost:443" only becomes the Host header; the parsed Unix path decides where the socket
  // connects.
  connect_target target{"localhost:443", parse_unix_tcp_addr(opts.unix_path).value()};
  auto conn = run_io(io, websocket_connect(plain_transport(), target));
  ASSERT_TRUE(conn) << conn.error().joined();
  EXPECT_EQ(conn->kind(), stream_kind::unix_domain);
  EXPECT_THAT(server->requests().at(0), HasSubstr("\r\nHost: localhost:443\r\n"));
  // With echo on, the server sends the heartbeat back, so one recv must return it.
  ASSERT_TRUE(run_io(io, conn->send(proto::heart_beat{})));
  auto back = run_io(io, conn->recv());
  ASSERT_TRUE(back) << back.error().joined();
  ASSERT_TRUE(back->has_value());
  EXPECT_TRUE((*back)->is<proto::heart_beat>());
}

// ---- frames from the server -----------------------------------------------------

using WebsocketRecv = websocket_fixture;

TEST_F(WebsocketRecv, FrameTable) {
  using test::after_script;
  struct row {
    std::string name;
    std::vector<std::uint8_t> script;
    after_script after;
    enum { heartbeat, none, failure } expect;
    std::string error;  // start of the error text
  };
  // The encoded HeartBeat payload, reused by several rows.
  const std::string heartbeat("\x42\x00", 2);
  // Opcodes follow the WebSocket standard: 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10
  // pong. Pings and pongs are handled inside recv. A close or pong-then-close ends with an empty
  // optional, a text frame is an error, and a stream ending without Close is an error.
  const row rows[] = {
      {"binary", frame(2, heartbeat), after_script::serve, row::heartbeat, ""},
      {"fragmented binary", concat(frame(2, "\x42", false), frame(0, std::string("\0", 1))),
       after_script::serve, row::heartbeat, ""},
      {"empty binary", frame(2, ""), after_script::serve, row::failure,
       "Message field is missing in the protobuf message"},
      {"truncated protobuf", frame(2, "\x0a\x05\x01"), after_script::serve, row::failure,
       "Failed to decode protobuf message: "},
      {"text", frame(1, "hi"), after_script::serve, row::failure, "Unexpected text message received"},
      {"ping then binary", concat(frame(9, "abc"), frame(2, heartbeat)), after_script::serve,
       row::heartbeat, ""},
      {"pong then close", concat(frame(10, "x"), frame(8, "")), after_script::serve, row::none, ""},
      {"close", frame(8, "\x03\xe8"), after_script::serve, row::none, ""},
      {"end of stream", {}, after_script::close_socket, row::failure,
       "WebSocket error: the stream ended without a Close frame"},
      {"truncated frame", std::vector<std::uint8_t>{0x82, 10, 1, 2, 3}, after_script::close_socket,
       row::failure, "WebSocket error: "},
      {"masked frame", std::vector<std::uint8_t>{0x82, 0x82, 1, 2, 3, 4, 0x43, 0x02}, after_script::serve,
       row::failure, "WebSocket error: the server sent a masked frame"},
      {"ping with a bad length then binary", concat(std::vector<std::uint8_t>{0x89, 126, 0, 200}, frame(2, heartbeat)),
       after_script::serve, row::failure, "WebSocket error: control frame longer than 125 bytes"},
  };
  for (const auto& r : rows) {
    ws_server_options opts;
    opts.script = r.script;
    opts.after = r.after;
    start(opts);
    auto conn = connect();
    ASSERT_TRUE(conn) << r.name << ": " << conn.error().joined();
    // Captured after the connect, so only records from the receive are seen.
    log::capture_guard logs;
    auto got = run_io(io, conn->recv());
    switch (r.expect) {
      case row::heartbeat:
        ASSERT_TRUE(got) << r.name << ": " << got.error().joined();
        ASSERT_TRUE(got->has_value()) << r.name;
        EXPECT_TRUE((*got)->is<proto::heart_beat>()) << r.name;
        break;
      case row::none:
        ASSERT_TRUE(got) << r.name << ": " << got.error().joined();
        EXPECT_FALSE(got->has_value()) << r.name;
        break;
      case row::failure:
        ASSERT_FALSE(got) << r.name;
        EXPECT_THAT(got.error().joined(), StartsWith(r.error)) << r.name;
        break;
    }
    if (r.name == "ping then binary") {
      // The pong carries the ping's payload.
      for (int i = 0; i < 100 && server->frames().empty(); ++i) io.run_one_for(std::chrono::milliseconds(20));
      const auto frames = server->frames();
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames[0].opcode, 10);
      EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "abc");
      EXPECT_THAT(logs.sink().text(), HasSubstr("DEBUG quorvex_common::transport::websocket: Received ping, sending pong"));
    }
    if (r.name == "text") {
      EXPECT_THAT(logs.sink().text(), HasSubstr("ERROR quorvex_common::transport::websocket: Received unexpected text message"));
    }
    if (r.name == "binary") {
      EXPECT_THAT(logs.sink().text(), HasSubstr("Recv: HeartBeat"));
    }
    if (r.name == "close") {
      EXPECT_THAT(logs.sink().text(), HasSubstr("WebSocket connection closed"));
      // The closing handshake: answered once with the server's code; the session's
      // own close afterwards writes no second Close.
      ASSERT_TRUE(run_io(io, conn->close()));
      for (int i = 0; i < 100 && server->frames().empty(); ++i) io.run_one_for(std::chrono::milliseconds(20));
      // Extra turns of the loop give a second Close time to arrive; size 1 then shows that none
      // did.
      for (int i = 0; i < 5; ++i) io.run_one_for(std::chrono::milliseconds(10));
      const auto frames = server->frames();
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].opcode, 8);
      EXPECT_TRUE(frames[0].masked);
      EXPECT_EQ(frames[0].payload, (std::vector<std::uint8_t>{0x03, 0xe8}));
    }
    // The connection is destroyed before the server is stopped, so the next row starts with no
    // socket left over.
    conn = error("dropped");
    server->stop();
    test::drain_io(io);
  }
}

TEST_F(WebsocketRecv, SilenceHitsTheReadLimit) {
  start();
  auto conn = connect();
  ASSERT_TRUE(conn);
  // The first argument is the read limit and the second the write limit; the default server sends
  // nothing after the upgrade.
  conn->set_io_limits(std::chrono::seconds(1), std::chrono::seconds(60));
  auto got = run_io(io, conn->recv());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().joined(), "Timeout reading message after 1 seconds");
}

// The session may drop a connection while its reader still waits on it.
TEST_F(WebsocketRecv, DroppingTheConnectionEndsAPendingReceive) {
  start();
  auto conn = connect();
  ASSERT_TRUE(conn);
  // Held in an optional so it can be destroyed while the spawned recv still refers to it.
  std::optional<websocket_connection> owned(std::move(*conn));
  std::optional<result<std::optional<proto::message>>> got;
  asio::co_spawn(io, test::detail::store_in(owned->recv(), &got), asio::detached);
  // Runs the spawned recv until it blocks waiting for a frame; no result yet.
  io.poll();
  ASSERT_FALSE(got);
  owned.reset();
  // poll may have left the context stopped, so restart lets run_one_for run again.
  io.restart();
  for (int i = 0; i < 100 && !got; ++i) io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(got);
  // The receive finishes with an error rather than hanging or returning a message.
  EXPECT_FALSE(*got);
}

// A server that answers the upgrade, then sends `count` control frames of `opcode`
// `gap` apart and a HeartBeat at the end: it never goes quiet for as long as `gap`.
awaitable<void> pacing_server(asio::ip::tcp::acceptor& acceptor, std::uint8_t opcode, int count,
                              std::chrono::milliseconds gap) {
  auto [aec, socket] = co_await acceptor.async_accept(use_tuple);
  if (aec) co_return;
  std::string request;
  auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                                  use_tuple);
  if (rec) co_return;
  std::smatch key;
  // Without a key the server gives up, and the client's connect fails.
  if (!std::regex_search(request, key, std::regex("Sec-WebSocket-Key: ([^\r]+)\r\n"))) co_return;
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + test::websocket_accept(key[1].str()) + "\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
  asio::steady_timer timer(socket.get_executor());
  for (int i = 0; i < count; ++i) {
    timer.expires_after(gap);
    co_await timer.async_wait(use_tuple);
    const auto control = frame(opcode, "x");
    co_await asio::async_write(socket, asio::buffer(control), use_tuple);
  }
  const auto heartbeat = frame(2, std::string("\x42\x00", 2));
  co_await asio::async_write(socket, asio::buffer(heartbeat), use_tuple);
  // Hold the connection until the client goes (pongs it sends are dropped).
  std::array<char, 256> sink{};
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
  }
}

// Pings and pongs show the server alive: each restarts the read limit, so a receive
// that waits through several of them for the next message does not time out.
TEST(WebsocketReadLimit, PingsAndPongsRestartIt) {
  // Opcode 9 is ping and 10 is pong, so both kinds are checked.
  for (const std::uint8_t opcode : {std::uint8_t{9}, std::uint8_t{10}}) {
    SCOPED_TRACE(opcode == 9 ? "ping" : "pong");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Six frames 150 ms apart: 900 ms in all, three times the 300 ms limit.
    asio::co_spawn(io, pacing_server(acceptor, opcode, 6, std::chrono::milliseconds(150)),
                   asio::detached);
    const connect_target target{"127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                std::nullopt};
    auto conn = run_io(io, websocket_connect(plain_transport(), target));
    ASSERT_TRUE(conn) << conn.error().joined();
    // Each frame comes 150 ms after the last, below the 300 ms read limit. Without a restart on
    // each frame, the limit would fire at 300 ms, before the HeartBeat arrives at about 900 ms.
    conn->set_io_limits(std::chrono::milliseconds(300), std::chrono::seconds(60));
    auto got = run_io(io, conn->recv());
    ASSERT_TRUE(got) << got.error().joined();
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE((*got)->is<proto::heart_beat>());
    conn = error("dropped");
    // Closing the acceptor after the connection is dropped lets drain_io finish with nothing left
    // waiting.
    acceptor.close();
    test::drain_io(io);
  }
}

// A frame holds at most 16 MiB, a message up to 64 MiB across frames: a 20 MiB
// message in a 16 MiB frame and a 4 MiB one arrives whole; a single frame of
// 16 MiB + 1 is refused from its header, and one announced above 64 MiB too.
TEST_F(WebsocketRecv, MessagesUpTo64MiBArriveInFramesOfAtMost16MiB) {
  proto::data_channel_data big;
  big.channel_id = 5;
  // 20u << 20 is 20 MiB of data, so the encoded message is a little more than 20 MiB.
  big.data.assign(20u << 20, 0x5a);
  const proto::message msg(big);
  const auto encoded = proto::encode_message(msg);
  const std::span<const std::uint8_t> all(encoded);
  ws_server_options opts;
  // The first frame holds exactly 16u << 20 = 16,777,216 bytes with fin clear. The continuation
  // carries the rest, just over 4 MiB, with fin set.
  opts.script = test::server_frame(2, all.first(16u << 20), false);
  const auto rest = test::server_frame(0, all.subspan(16u << 20));
  opts.script.insert(opts.script.end(), rest.begin(), rest.end());
  start(opts);
  auto conn = connect();
  ASSERT_TRUE(conn) << conn.error().joined();
  auto got = run_io(io, conn->recv());
  ASSERT_TRUE(got) << got.error().joined();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, msg);
}

// A binary frame's header with a 64-bit length; no payload needs to follow it.
std::vector<std::uint8_t> long_frame_header(std::uint64_t length) {
  // 0x82 is fin plus binary and 127 announces a 64-bit length. The length follows big-endian from
  // shift 56 down to 0; for example 16,777,217 gives 0,0,0,0,1,0,0,1.
  std::vector<std::uint8_t> header{0x82, 127};
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(length >> shift));
  return header;
}

TEST_F(WebsocketRecv, FramesOver16MiBAreRefused) {
  ws_server_options opts;
  // One byte over the 16 MiB frame limit; no payload follows.
  opts.script = long_frame_header((16u << 20) + 1);
  start(opts);
  auto conn = connect();
  ASSERT_TRUE(conn) << conn.error().joined();
  // Refused at once: a reader that waited for the payload would time out instead.
  conn->set_io_limits(std::chrono::seconds(2), std::chrono::seconds(2));
  auto got = run_io(io, conn->recv());
  ASSERT_FALSE(got);
  // The error quotes the 16,777,216 limit.
  EXPECT_EQ(got.error().joined(), "WebSocket error: frame longer than 16777216 bytes");
}

TEST_F(WebsocketRecv, MessagesOver64MiBAreRefused) {
  ws_server_options opts;
  // 64 MiB + 1 is also over the 16 MiB frame limit, so only the error prefix is checked.
  opts.script = long_frame_header((64u << 20) + 1);
  start(opts);
  auto conn = connect();
  ASSERT_TRUE(conn) << conn.error().joined();
  auto got = run_io(io, conn->recv());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().joined(), StartsWith("WebSocket error: "));
}

// ---- frames to the server --------------------------------------------------------

using WebsocketSend = websocket_fixture;

TEST_F(WebsocketSend, OneMessageIsOneMaskedBinaryFrame) {
  start();
  auto conn = connect();
  ASSERT_TRUE(conn);
  proto::data_channel_data big;
  big.channel_id = 7;
  big.data.resize(1 << 20);
  // Multiplying by 31 and truncating to a byte gives a repeating but non-uniform payload, so
  // misplaced bytes would show up in the comparison.
  for (std::size_t i = 0; i < big.data.size(); ++i) big.data[i] = static_cast<std::uint8_t>(i * 31);
  const proto::message msg(big);
  // Three writes in order: the message, a heartbeat and a close. The server must log exactly three
  // frames.
  ASSERT_TRUE(run_io(io, conn->send(msg)));
  ASSERT_TRUE(run_io(io, conn->send(proto::heart_beat{})));
  ASSERT_TRUE(run_io(io, conn->close()));
  for (int i = 0; i < 200 && server->frames().size() < 3; ++i) io.run_one_for(std::chrono::milliseconds(20));
  const auto frames = server->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].fin);
  EXPECT_EQ(frames[0].opcode, 2);
  EXPECT_TRUE(frames[0].masked);
  auto decoded = proto::decode_message(frames[0].payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, msg);
  EXPECT_EQ(frames[1].payload, (std::vector<std::uint8_t>{0x42, 0x00}));
  // The Close frame carries neither code nor reason.
  EXPECT_EQ(frames[2].opcode, 8);
  EXPECT_TRUE(frames[2].masked);
  EXPECT_TRUE(frames[2].payload.empty());
}

// Every data byte equals the channel number, so a decoded frame can be checked by rebuilding the
// message from its channel_id.
proto::message numbered_megabyte(std::uint32_t channel) {
  proto::data_channel_data d;
  d.channel_id = channel;
  d.data.assign(1 << 20, static_cast<std::uint8_t>(channel));
  return proto::message(d);
}

// The && operator runs the three sends at the same time and waits for all of them. The results are
// values, not exceptions, so each one comes back in the tuple.
awaitable<std::tuple<result<void>, result<void>, result<void>>> three_sends(websocket_connection& conn) {
  using namespace asio::experimental::awaitable_operators;
  auto one = conn.send(numbered_megabyte(1));
  auto two = conn.send(numbered_megabyte(2));
  auto three = conn.send(numbered_megabyte(3));
  co_return co_await (std::move(one) && std::move(two) && std::move(three));
}

// A close started while a 1 MiB send is still going: the close must not split the data frame.
awaitable<std::tuple<result<void>, result<void>>> send_and_close(websocket_connection& conn) {
  using namespace asio::experimental::awaitable_operators;
  auto four = conn.send(numbered_megabyte(4));
  auto closing = conn.close();
  co_return co_await (std::move(four) && std::move(closing));
}

// Callers that overlap on one connection: every frame still arrives whole.
TEST_F(WebsocketSend, OverlappingSendsAndCloseWriteWholeFrames) {
  start();
  auto conn = connect();
  ASSERT_TRUE(conn);
  const auto [a, b, c] = run_io(io, three_sends(*conn));
  EXPECT_TRUE(a && b && c);
  const auto [d, closed] = run_io(io, send_and_close(*conn));
  EXPECT_TRUE(d && closed);
  // Waits up to 500 × 20 ms for the four data frames and the close.
  for (int i = 0; i < 500 && server->frames().size() < 5; ++i) io.run_one_for(std::chrono::milliseconds(20));
  const auto frames = server->frames();
  ASSERT_EQ(frames.size(), 5u);
  std::set<std::uint32_t> channels;
  // Only the set of channels is compared, since the order of the overlapping sends is not fixed.
  // The Close must still come last.
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(frames[i].opcode, 2) << i;
    auto decoded = proto::decode_message(frames[i].payload);
    ASSERT_TRUE(decoded) << i;
    const auto* data = decoded->get_if<proto::data_channel_data>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*decoded, numbered_megabyte(data->channel_id));
    channels.insert(data->channel_id);
  }
  EXPECT_EQ(channels, (std::set<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(frames[4].opcode, 8);
}

awaitable<result<void>> send_until_failure(websocket_connection& conn, int* sent) {
  std::vector<std::uint8_t> chunk(1 << 20, 0x55);
  // Sends 1 MiB chunks until one fails, counting each send that succeeded.
  for (;;) {
    auto r = co_await conn.send_binary(chunk);
    if (!r) co_return r;
    ++*sent;
  }
}

TEST_F(WebsocketSend, APeerThatStopsReadingHitsTheWriteLimit) {
  ws_server_options opts;
  // The server stops reading after the upgrade. Once the socket buffers fill, a write cannot
  // finish, and the 1-second write limit must fire.
  opts.after = test::after_script::stall;
  start(opts);
  auto conn = connect();
  ASSERT_TRUE(conn);
  conn->set_io_limits(std::chrono::seconds(60), std::chrono::seconds(1));
  int sent = 0;
  auto got = run_io(io, send_until_failure(*conn, &sent));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().joined(), "Timeout writing message after 1 seconds");
  // At least one chunk must have gone through before the stall, so the limit fired on a write that
  // was already under way.
  EXPECT_GT(sent, 0);
}

}  // namespace
}  // namespace qvx
