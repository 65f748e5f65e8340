// Data channels against real loopback services: the session's handlers, the TCP and
// UDP tasks, and the socket-address conversions.

#include "client/session/data_channel_task.hpp"
#include "client/session/handlers.hpp"
#include "client/session/local_connect.hpp"
#include "client/session/socket_addr.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "tests/support/io_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using qvx::data_channel;
using qvx::fair_channel;
namespace proto = qvx::proto;
namespace client = qvx::client;

constexpr std::uint32_t chan_id = 7;

// What the task sent towards the server, collected until the session ends, and how
// many messages each wake-up of the receiver found.
asio::awaitable<void> collect(qvx::fair_receiver* rx, std::vector<proto::message>* out,
                              std::vector<std::size_t>* bursts) {
  while (auto m = co_await rx->recv()) {
    out->push_back(std::move(*m));
    std::size_t burst = 1;
    for (auto more = rx->try_recv(); more; more = rx->try_recv(), ++burst) out->push_back(std::move(*more));
    bursts->push_back(burst);
  }
}

asio::awaitable<void> accept_one(tcp::acceptor* acc, std::optional<tcp::socket>* out) {
  auto s = co_await acc->async_accept(asio::use_awaitable);
  out->emplace(std::move(s));
}

asio::awaitable<void> write_all(tcp::socket* s, std::string data) {
  co_await asio::async_write(*s, asio::buffer(data), asio::use_awaitable);
}

// Reads until EOF or `want` bytes.
asio::awaitable<void> read_into(tcp::socket* s, std::string* out, std::size_t want) {
  char buf[4096];
  while (out->size() < want) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    out->append(buf, n);
  }
}

// Reads until the connection ends; `how` is what ended it (eof: the peer closed in
// order; connection_reset: it reset the connection).
asio::awaitable<void> read_to_end(tcp::socket* s, std::optional<boost::system::error_code>* how) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      how->emplace(ec);
      co_return;
    }
  }
}

// Routes as the session does: a burst, then what the channels hold is written.
void route_many(client::client_state* state, int count, int* done) {
  for (int i = 0; i < count; ++i) {
    proto::message m{proto::data_channel_data{chan_id, proto::bytes{static_cast<std::uint8_t>('a' + i % 26)}}};
    client::route_channel_data(*state, std::move(m));
    ++*done;
  }
  client::flush_data_channels(*state);
}

std::size_t count_lines(const qvx::log::capture_sink& sink, qvx::log::level lv, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : sink.records())
    if (r.lvl == lv && r.message.starts_with(prefix)) ++n;
  return n;
}

class DataChannelTest : public qvx::test::io_fixture {
 protected:
  DataChannelTest() {
    state.executor = ctx.get_executor();
    new_session();
  }

  void TearDown() override {
    end_session();
    // Whatever the channels held toward their services went with them.
    EXPECT_EQ(state.inbound->bytes(), 0u);
    io_fixture::TearDown();
  }

  // A fresh fair queue, as a new session has, with what it carries collected.
  void new_session() {
    auto ends = fair_channel::create();
    fair = std::move(ends.sender);
    fair_rx = std::move(ends.receiver);
    spawn(collect(&fair_rx, &sent, &bursts), "collector");
  }

  // Closes the fair queue and the channels, as the end of a session does, and lets
  // everything end.
  void end_session() {
    fair_rx.close();
    client::end_data_channels(state);
    run_until([&] { return state.data_channels->empty(); }, std::chrono::seconds(5));
    drain();
  }

  tcp::acceptor listen() {
    tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acc;
  }

  // Opens channel `chan_id` toward the service behind `acc` and waits until the
  // service holds its end of the connection.
  bool open_to_service(tcp::acceptor& acc, std::optional<tcp::socket>& svc,
                       proto::protocol p = proto::protocol::tcp) {
    spawn(accept_one(&acc, &svc));
    open_channel(p, acc.local_endpoint().port());
    return run_until([&] { return svc.has_value(); });
  }

  // Starts a task for channel `chan_id` through the handler, as the session would.
  void open_channel(proto::protocol p, std::uint16_t port, std::uint32_t id = chan_id) {
    proto::create_data_channel_with_id msg;
    msg.channel_id = id;
    msg.endpoint.emplace();
    msg.endpoint->guid = "g1";
    msg.endpoint->client.emplace();
    msg.endpoint->client->local_proto = p;
    msg.endpoint->client->local_addr = "127.0.0.1";
    msg.endpoint->client->local_port = port;
    client::create_data_channel(state, std::move(msg), fair);
  }

  // Starts a task directly, with a chosen credit and options.
  std::shared_ptr<data_channel> start_task(proto::protocol p, std::uint16_t port, std::uint32_t credit,
                                           client::data_channel_options opts = {}) {
    auto [ch, rx] = data_channel::create(chan_id, credit, state.inbound);
    state.data_channels->insert(chan_id, ch);
    spawn(client::run_data_channel(p, "127.0.0.1:" + std::to_string(port), fair, ch, std::move(rx), chan_id,
                                   state.data_channels, opts),
          "data channel");
    return ch;
  }

  template <class T>
  std::vector<const T*> sent_of() const {
    std::vector<const T*> out;
    for (const auto& m : sent)
      if (auto* p = m.get_if<T>()) out.push_back(p);
    return out;
  }

  std::size_t data_bytes() const {
    std::size_t n = 0;
    for (auto* d : sent_of<proto::data_channel_data>()) n += d->data.size();
    return n;
  }

  // One message from the server, routed as the session does before it waits.
  void push(proto::message m) {
    client::route_channel_data(state, std::move(m));
    client::flush_data_channels(state);
  }

  client::client_state state;
  qvx::fair_sender fair;
  qvx::fair_receiver fair_rx;
  std::vector<proto::message> sent;
  std::vector<std::size_t> bursts;
};

TEST(SocketAddr, ConvertsMessagesBothWays) {
  struct row {
    const char* name;
    proto::socket_addr msg;
    const char* text;   // expected peer text, or empty for an error
    const char* error;  // expected error text
  };
  proto::socket_addr v4;
  v4.addr = proto::socket_addr_v4{0x7f000001u, 65536 + 80};
  proto::socket_addr v6;
  proto::bytes loop(16, 0);
  loop[15] = 1;
  v6.addr = proto::socket_addr_v6{loop, 5353, 0, 0};
  proto::socket_addr short_v6;
  short_v6.addr = proto::socket_addr_v6{proto::bytes{1, 2, 3, 4}, 80, 0, 0};
  const std::vector<row> rows = {
      {"v4 keeps the low 16 bits of the port", v4, "127.0.0.1:80", ""},
      {"v6 loopback", v6, "[::1]:5353", ""},
      {"v6 with 4 bytes", short_v6, "", "Invalid IPv6 address length: expected 16 bytes, got 4"},
      {"missing", proto::socket_addr{}, "", "Missing socket address"},
  };
  for (const auto& r : rows) {
    auto ep = client::socket_addr_from_message(r.msg);
    if (*r.text) {
      ASSERT_TRUE(ep) << r.name;
      EXPECT_EQ(client::peer_text(*ep), r.text) << r.name;
    } else {
      ASSERT_FALSE(ep) << r.name;
      EXPECT_EQ(ep.error().message(), r.error) << r.name;
    }
  }
  // Flow information and scope id survive the round trip; the v4 number has the
  // first octet most significant.
  proto::socket_addr scoped;
  scoped.addr = proto::socket_addr_v6{loop, 9, 0x12345, 3};
  auto ep = client::socket_addr_from_message(scoped);
  ASSERT_TRUE(ep);
  EXPECT_EQ(client::socket_addr_to_message(*ep), scoped);
  auto back = client::socket_addr_to_message(udp::endpoint(asio::ip::make_address("10.1.2.3"), 4000));
  EXPECT_EQ(back, (proto::socket_addr{proto::socket_addr_v4{0x0a010203u, 4000}}));
}

// "localhost" is the loopback address, IPv4 then IPv6, with no resolver asked; any
// other name goes to the resolver.
TEST(LocalConnect, LocalhostIsTheLoopback) {
  const auto v4 = asio::ip::address_v4::loopback();
  const auto v6 = asio::ip::address_v6::loopback();
  struct row {
    std::string text;
    std::optional<std::vector<tcp::endpoint>> expect;
  };
  const row rows[] = {
      {"localhost:80", std::vector<tcp::endpoint>{{v4, 80}, {v6, 80}}},
      {"LocalHost.:81", std::vector<tcp::endpoint>{{v4, 81}, {v6, 81}}},
      {"127.0.0.1:80", std::nullopt},
      {"localhost.example:80", std::nullopt},
      {"[::1]:80", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(client::detail::loopback_addresses(r.text), r.expect) << r.text;
}

asio::awaitable<void> connect_into(tcp::socket* sock, std::string text, std::optional<qvx::result<void>>* out) {
  auto r = co_await client::detail::connect_local(*sock, text);
  out->emplace(std::move(r));
}

TEST_F(DataChannelTest, LocalhostReachesAServiceOnEitherLoopbackAddress) {
  for (const auto& address : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}) {
    tcp::acceptor acc(ctx, tcp::endpoint(address, 0));
    tcp::socket sock(ctx);
    std::optional<qvx::result<void>> got;
    spawn(connect_into(&sock, "localhost:" + std::to_string(acc.local_endpoint().port()), &got), "connect");
    ASSERT_TRUE(run_until([&] { return got.has_value(); })) << address;
    ASSERT_TRUE(*got) << address << ": " << got->error().joined();
    EXPECT_EQ(sock.remote_endpoint().address(), address);
  }
}

// A connect that is not done when it returns (the service's accept queue is full,
// so its SYN waits for a retransmission) is waited for, not taken for a failure.
TEST_F(DataChannelTest, ConnectWaitsForABusyService) {
  tcp::acceptor acc(ctx);
  acc.open(tcp::v4());
  acc.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.listen(0);  // room for one connection not yet accepted
  const auto port = acc.local_endpoint().port();
  tcp::socket first(ctx);
  first.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  tcp::socket sock(ctx);
  std::optional<qvx::result<void>> got;
  spawn(connect_into(&sock, "127.0.0.1:" + std::to_string(port), &got), "connect");
  EXPECT_FALSE(run_until([&] { return got.has_value(); }, std::chrono::milliseconds(50))) << "the queue was not full";
  std::optional<tcp::socket> accepted;
  spawn(accept_one(&acc, &accepted));
  ASSERT_TRUE(run_until([&] { return got.has_value(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(*got) << got->error().joined();
  EXPECT_EQ(sock.remote_endpoint().port(), port);
  drain();
}

TEST_F(DataChannelTest, RefusedConnectReportsAndRemovesTheChannel) {
  qvx::log::capture_guard logs;
  std::uint16_t port;
  {
    auto acc = listen();
    port = acc.local_endpoint().port();
  }
  open_channel(proto::protocol::tcp, port);
  ASSERT_TRUE(run_until([&] { return !sent_of<proto::data_channel_eof>().empty(); }));
  const auto expected = "Failed to connect to local service at 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(sent_of<proto::data_channel_eof>()[0]->error, expected);
  EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::error, "DataChannel { channel_id: 7 }: " + expected), 1u);
  EXPECT_TRUE(run_until([&] { return state.data_channels->empty(); }));
}

TEST_F(DataChannelTest, ServiceSendsTenBytesThenCloses) {
  qvx::log::capture_guard logs;
  auto acc = listen();
  std::optional<tcp::socket> svc;
  ASSERT_TRUE(open_to_service(acc, svc, proto::protocol::http));
  spawn(write_all(&*svc, "0123456789"));
  ASSERT_TRUE(run_until([&] { return data_bytes() == 10; }));
  svc->shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(run_until([&] { return !sent_of<proto::data_channel_eof>().empty(); }));
  EXPECT_EQ(sent_of<proto::data_channel_eof>()[0]->error, "");
  EXPECT_EQ(std::string(sent_of<proto::data_channel_data>()[0]->data.begin(),
                        sent_of<proto::data_channel_data>()[0]->data.end()),
            "0123456789");
  EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::error, ""), 0u);
  EXPECT_TRUE(run_until([&] { return state.data_channels->empty(); }));
}

TEST_F(DataChannelTest, ServerDataIsWrittenInOrderAndAcknowledged) {
  auto acc = listen();
  std::optional<tcp::socket> svc;
  spawn(accept_one(&acc, &svc));
  open_channel(proto::protocol::tcp, acc.local_endpoint().port());
  // Queued before the service is connected, then given while the task is idle (the
  // session writes those itself); the large one does not fit the socket at once, so
  // what follows it must wait behind its rest.
  std::vector<std::string> parts = {"first,", "second-part,", "third"};
  for (const auto& p : parts) push(proto::data_channel_data{chan_id, proto::bytes(p.begin(), p.end())});
  ASSERT_TRUE(run_until([&] { return svc.has_value() && sent_of<proto::data_channel_ack>().size() == 3; }));
  std::string large(8u << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + (i / 4096) % 26);
  for (const auto& p : {std::string("fourth,"), large, std::string(",last")}) {
    parts.push_back(p);
    push(proto::data_channel_data{chan_id, proto::bytes(p.begin(), p.end())});
  }
  std::string expected;
  for (const auto& p : parts) expected += p;
  std::string got;
  spawn(read_into(&*svc, &got, expected.size()));
  ASSERT_TRUE(run_until([&] { return got.size() == expected.size() && sent_of<proto::data_channel_ack>().size() == 6; }));
  EXPECT_TRUE(got == expected);
  const auto acks = sent_of<proto::data_channel_ack>();
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(acks[i]->consumed, parts[i].size());
  // Everything written: nothing counts as held toward the service any more.
  EXPECT_EQ(state.inbound->bytes(), 0u);
}

// A burst routed at once is written in gathered writes, partly by the session and
// partly by the task (more than one write holds): the service still gets every
// byte in order, and the server one acknowledgement per message, in order.
TEST_F(DataChannelTest, ABurstIsWrittenInOrderWithOneAckPerMessage) {
  auto acc = listen();
  std::optional<tcp::socket> svc;
  ASSERT_TRUE(open_to_service(acc, svc));
  ASSERT_TRUE(run_until([&] { return state.data_channels->find(chan_id) != nullptr; }));
  drain();  // the task is connected and idle
  std::vector<std::size_t> sizes;
  std::string expected;
  for (std::size_t i = 0; i < 300; ++i) {
    const std::size_t n = i % 7 == 3 ? 0 : (i * 7919) % 16384 + 1;
    std::string part(n, static_cast<char>('a' + i % 26));
    sizes.push_back(n);
    expected += part;
    client::route_channel_data(state, proto::message{proto::data_channel_data{chan_id, proto::bytes(part.begin(), part.end())}});
  }
  client::flush_data_channels(state);
  std::string got;
  spawn(read_into(&*svc, &got, expected.size()));
  ASSERT_TRUE(run_until([&] { return got.size() == expected.size() && sent_of<proto::data_channel_ack>().size() == sizes.size(); }));
  EXPECT_TRUE(got == expected);
  const auto acks = sent_of<proto::data_channel_ack>();
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(acks[i]->consumed, sizes[i]) << i;
}

TEST_F(DataChannelTest, LargeWritesLeaveInChunksOfAtMost16384) {
  auto acc = listen();
  std::optional<tcp::socket> svc;
  ASSERT_TRUE(open_to_service(acc, svc));
  std::string blob(20000, 'x');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>('a' + i % 23);
  spawn(write_all(&*svc, blob));
  ASSERT_TRUE(run_until([&] { return data_bytes() == 20000; }));
  std::string joined;
  for (auto* d : sent_of<proto::data_channel_data>()) {
    EXPECT_LE(d->data.size(), 16384u);
    joined.append(d->data.begin(), d->data.end());
  }
  EXPECT_EQ(joined, blob);
}

// A service that sends a whole window at once: the first two messages reach the
// session before the next read, so the server can decrypt and acknowledge them
// while the rest are read and sent.
TEST_F(DataChannelTest, TheStartOfABurstIsHandedOnBeforeTheNextRead) {
  auto acc = listen();
  std::optional<tcp::socket> svc;
  spawn(accept_one(&acc, &svc));
  start_task(proto::protocol::tcp, acc.local_endpoint().port(), 65536);
  ASSERT_TRUE(run_until([&] { return svc.has_value(); }));
  std::string blob(65536, 'w');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>('a' + i % 19);
  // Written before the task's first read, so every read finds a full chunk waiting.
  boost::system::error_code ec;
  asio::write(*svc, asio::buffer(blob), ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(run_until([&] { return data_bytes() == blob.size(); }));
  ASSERT_GE(bursts.size(), 2u);
  EXPECT_EQ(bursts.front(), 2u);
  std::string joined;
  for (auto* d : sent_of<proto::data_channel_data>()) joined.append(d->data.begin(), d->data.end());
  EXPECT_EQ(joined, blob);
}

TEST_F(DataChannelTest, NoCreditHoldsReadsUntilAnAckButNeverInboundWrites) {
  auto acc = listen();
  std::optional<tcp::socket> svc;
  spawn(accept_one(&acc, &svc));
  auto ch = start_task(proto::protocol::tcp, acc.local_endpoint().port(), 0);
  ASSERT_TRUE(run_until([&] { return svc.has_value(); }));
  spawn(write_all(&*svc, std::string(100, 'q')));
  // 1100 one-byte messages: more than the inbound queue holds, so routing them
  // finishes only if the task writes while its read waits for credit.
  int routed = 0;
  route_many(&state, 1100, &routed);
  std::string got;
  spawn(read_into(&*svc, &got, 1100));
  ASSERT_TRUE(run_until(
      [&] { return routed == 1100 && got.size() == 1100 && sent_of<proto::data_channel_ack>().size() == 1100; }));
  EXPECT_EQ(data_bytes(), 0u);
  client::ack_data_channel(state, proto::data_channel_ack{chan_id, 100});
  ASSERT_TRUE(run_until([&] { return data_bytes() == 100; }));
}

TEST_F(DataChannelTest, AcksLeaveWhileTheChannelsOutboundGroupIsFull) {
  // The session is busy routing the server's bytes and takes nothing out of the
  // outbound queue meanwhile, where this channel's group is already full of data.
  auto [out, out_rx] = fair_channel::create();
  for (int i = 0; i < static_cast<int>(fair_channel::group_limit); ++i) {
    proto::message d{proto::data_channel_data{chan_id, proto::bytes{'d'}}};
    ASSERT_EQ(out.try_send(std::move(d)), qvx::async::try_send_status::sent);
  }
  auto acc = listen();
  std::optional<tcp::socket> svc;
  spawn(accept_one(&acc, &svc));
  auto [ch, rx] = data_channel::create(chan_id, 1 << 20);
  state.data_channels->insert(chan_id, ch);
  spawn(client::run_data_channel(proto::protocol::tcp, "127.0.0.1:" + std::to_string(acc.local_endpoint().port()),
                                 out, ch, std::move(rx), chan_id, state.data_channels, {}),
        "data channel");
  ASSERT_TRUE(run_until([&] { return svc.has_value(); }));
  // More than the inbound queue holds: routing ends only if the task's acks are
  // queued without waiting for room in the group.
  int routed = 0;
  route_many(&state, 1100, &routed);
  std::string got;
  spawn(read_into(&*svc, &got, 1100));
  ASSERT_TRUE(run_until([&] { return routed == 1100 && got.size() == 1100; })) << routed << " routed";
  // The acks follow the channel's data, in order (the last write's ack may still
  // be on its way).
  std::vector<proto::message> queued;
  EXPECT_TRUE(run_until([&] {
    while (auto m = out_rx.try_recv()) queued.push_back(std::move(*m));
    return queued.size() >= fair_channel::group_limit + 1100;
  }));
  ASSERT_EQ(queued.size(), fair_channel::group_limit + 1100);
  for (std::size_t i = 0; i < queued.size(); ++i)
    ASSERT_EQ(queued[i].is<proto::data_channel_ack>(), i >= fair_channel::group_limit) << i;
  // A data message still waits for its group.
  for (int i = 0; i < static_cast<int>(fair_channel::group_limit); ++i) {
    proto::message d{proto::data_channel_data{chan_id, proto::bytes{'d'}}};
    ASSERT_EQ(out.try_send(std::move(d)), qvx::async::try_send_status::sent);
  }
  proto::message extra{proto::data_channel_data{chan_id, proto::bytes{'x'}}};
  EXPECT_EQ(out.try_send(std::move(extra)), qvx::async::try_send_status::full);
  out_rx.close();
  client::end_data_channels(state);
  EXPECT_TRUE(run_until([&] { return state.data_channels->empty(); }));
}

TEST_F(DataChannelTest, ServerCloseWritesWhatIsQueuedThenEnds) {
  qvx::log::capture_guard logs;
  auto acc = listen();
  std::optional<tcp::socket> svc;
  spawn(accept_one(&acc, &svc));
  auto ch = start_task(proto::protocol::tcp, acc.local_endpoint().port(), 0);
  ASSERT_TRUE(run_until([&] { return svc.has_value(); }));
  // The task waits for credit for these bytes when the server ends the channel.
  spawn(write_all(&*svc, "pending"));
  drain();
  // Queued and closed in one step, before the task has had a turn.
  ASSERT_EQ(ch->sender().try_send(qvx::inbound_data{std::nullopt, proto::bytes{'l', 'a', 's', 't'}}),
            qvx::async::try_send_status::sent);
  client::close_data_channel(state, proto::data_channel_eof{chan_id, ""});
  std::string got;
  spawn(read_into(&*svc, &got, 100));
  // "last" is written, then the connection ends (the read sees EOF).
  ASSERT_TRUE(run_until([&] { return got == "last" && state.data_channels->empty() && ch.use_count() == 1; }));
  EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::trace, "Data channel DataChannel { id: 7, capacity: 0 } closed when waiting for capacity"), 1u);
  EXPECT_EQ(data_bytes(), 0u);
}

TEST_F(DataChannelTest, QuietEndsSendAtMostOneEofAndLogNoError) {
  // However a channel ends in order, nothing is reported as a failure: the branch
  // that was still waiting is not a failed read or write. The service sees a clean
  // end of stream only when the server ended the channel cleanly; when bytes toward
  // it are lost (the server's end carries an error, the session is gone), its
  // connection is reset.
  enum class end_by { server, server_error, service, service_while_agent_writes, session };
  enum class service_sees { eof, reset, its_own_end };
  struct row {
    const char* name;
    end_by how;
    std::size_t eofs;
    service_sees seen;
  };
  const std::vector<row> rows = {
      {"the server closes the channel", end_by::server, 0, service_sees::eof},
      {"the server closes the channel with an error", end_by::server_error, 0, service_sees::reset},
      {"the service closes its side", end_by::service, 1, service_sees::its_own_end},
      {"the service half-closes while the agent writes to it", end_by::service_while_agent_writes, 1,
       service_sees::its_own_end},
      {"the session ends", end_by::session, 0, service_sees::reset},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sent.clear();
    qvx::log::capture_guard logs;
    auto acc = listen();
    std::optional<tcp::socket> svc;
    ASSERT_TRUE(open_to_service(acc, svc));
    auto ch = state.data_channels->find(chan_id);
    ASSERT_TRUE(ch);
    switch (r.how) {
      case end_by::server: client::close_data_channel(state, proto::data_channel_eof{chan_id, ""}); break;
      case end_by::server_error:
        client::close_data_channel(state, proto::data_channel_eof{chan_id, "remote client reset"});
        break;
      case end_by::service: svc->close(); break;
      case end_by::service_while_agent_writes:
        // More than the service's socket takes while it does not read: a write stays
        // pending when the service ends its side.
        for (int i = 0; i < 512; ++i) push(proto::data_channel_data{chan_id, proto::bytes(16384, 'w')});
        ASSERT_TRUE(run_until([&] { return sent_of<proto::data_channel_ack>().size() > 4; }));
        svc->shutdown(tcp::socket::shutdown_send);
        break;
      case end_by::session:
        // The channels end first, with the outbound queue still open: an EOF the
        // task sent on its way out would be seen.
        client::end_data_channels(state);
        break;
    }
    ASSERT_TRUE(run_until([&] { return state.data_channels->empty() && ch.use_count() == 1; }));
    drain();
    EXPECT_EQ(sent_of<proto::data_channel_eof>().size(), r.eofs);
    for (auto* e : sent_of<proto::data_channel_eof>()) EXPECT_EQ(e->error, "");
    EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::error, ""), 0u);
    if (r.seen != service_sees::its_own_end) {
      std::optional<boost::system::error_code> end;
      spawn(read_to_end(&*svc, &end));
      ASSERT_TRUE(run_until([&] { return end.has_value(); }));
      const boost::system::error_code expected = r.seen == service_sees::eof
                                                     ? boost::system::error_code(asio::error::eof)
                                                     : boost::system::error_code(asio::error::connection_reset);
      EXPECT_EQ(*end, expected) << end->message();
    }
    if (r.how == end_by::session) {
      fair_rx.close();
      drain();
      new_session();  // for the rows that follow
    }
    svc.reset();
  }
}

// Bytes the server sent toward a service that does not read, then the session ends:
// the service must not take what reached it for the whole stream.
TEST_F(DataChannelTest, ServiceSeesAResetWhenTheSessionEndsWithBytesOnTheirWay) {
  auto acc = listen();
  std::optional<tcp::socket> svc;
  ASSERT_TRUE(open_to_service(acc, svc));
  auto ch = state.data_channels->find(chan_id);
  // More than the service's socket takes while it does not read: some is still
  // queued in the agent when the session goes.
  for (int i = 0; i < 1024; ++i) push(proto::data_channel_data{chan_id, proto::bytes(16384, 'w')});
  ASSERT_TRUE(run_until([&] { return sent_of<proto::data_channel_ack>().size() > 4; }));
  ASSERT_LT(sent_of<proto::data_channel_ack>().size(), 1024u) << "the service took everything";
  fair_rx.close();
  client::end_data_channels(state);
  ASSERT_TRUE(run_until([&] { return ch.use_count() == 1; }));
  std::optional<boost::system::error_code> end;
  spawn(read_to_end(&*svc, &end));
  ASSERT_TRUE(run_until([&] { return end.has_value(); }));
  EXPECT_EQ(*end, asio::error::connection_reset) << end->message();
}

TEST_F(DataChannelTest, ReusedIdClosesTheChannelItReplaces) {
  auto acc = listen();
  std::optional<tcp::socket> svc1, svc2;
  const auto port = acc.local_endpoint().port();
  spawn(accept_one(&acc, &svc1));
  open_channel(proto::protocol::tcp, port);
  auto first = state.data_channels->find(chan_id);
  ASSERT_TRUE(run_until([&] { return svc1.has_value(); }));
  spawn(accept_one(&acc, &svc2));
  open_channel(proto::protocol::tcp, port);
  auto second = state.data_channels->find(chan_id);
  ASSERT_NE(first, second);
  EXPECT_TRUE(first->is_closed());
  ASSERT_TRUE(run_until([&] { return svc2.has_value(); }));
  // The first task has ended (its service sees EOF) and left the new entry alone.
  std::string rest;
  spawn(read_into(&*svc1, &rest, 1));
  drain();
  ASSERT_TRUE(run_until([&] { return first.use_count() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(state.data_channels->find(chan_id), second);
  EXPECT_FALSE(second->is_closed());
}

TEST_F(DataChannelTest, TaskWaitingForCreditEndsWithItsSession) {
  auto acc = listen();
  std::optional<tcp::socket> svc;
  spawn(accept_one(&acc, &svc));
  auto ch = start_task(proto::protocol::tcp, acc.local_endpoint().port(), 0);
  ASSERT_TRUE(run_until([&] { return svc.has_value(); }));
  spawn(write_all(&*svc, std::string(100, 'w')));
  drain();
  fair_rx.close();
  client::end_data_channels(state);
  EXPECT_TRUE(run_until([&] { return state.data_channels->empty() && ch.use_count() == 1; }, std::chrono::seconds(1)));
}

TEST_F(DataChannelTest, TaskOfAQuietServiceEndsWithItsSession) {
  auto acc = listen();
  std::optional<tcp::socket> svc;
  ASSERT_TRUE(open_to_service(acc, svc));
  auto ch = state.data_channels->find(chan_id);
  fair_rx.close();
  client::end_data_channels(state);
  EXPECT_TRUE(run_until([&] { return state.data_channels->empty() && ch.use_count() == 1; }, std::chrono::seconds(1)));
}

TEST_F(DataChannelTest, UnknownChannelAndDeadTaskDropData) {
  qvx::log::capture_guard logs;
  push(proto::data_channel_data{99, proto::bytes{1}});
  drain();
  EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::trace, "Data channel 99 not found, dropping data"), 1u);
  // An entry whose task has gone: the first message removes it with an ERROR line.
  auto [ch, rx] = data_channel::create(5);
  state.data_channels->insert(5, ch);
  { auto gone = std::move(rx); }
  push(proto::data_channel_data{5, proto::bytes{1}});
  drain();
  EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::error, "Error send to data channel 5: SendError { .. }"), 1u);
  EXPECT_TRUE(state.data_channels->empty());
  client::close_data_channel(state, proto::data_channel_eof{42, "boom"});
  EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::trace, "Data channel 42 closed by server with error: boom"), 1u);
}

// Many channels toward services that do not read, none past its own bound, can
// still hold too much together: past the session's limit the one holding the most
// is closed, as one past its own bound would be, and the session goes on.
TEST_F(DataChannelTest, ChannelsHoldingTooMuchTogetherLoseTheLargest) {
  EXPECT_EQ(client::client_state{}.inbound->limit(), 256u << 20);
  constexpr std::size_t kib = 1024;
  state.inbound = std::make_shared<qvx::inbound_pool>(1024 * kib);
  auto send_kib = [&](std::uint32_t id, std::size_t n) {
    for (std::size_t i = 0; i < n / 100; ++i) push(proto::data_channel_data{id, proto::bytes(100 * kib, 'x')});
  };
  // No task takes their items: what they are sent stays queued.
  std::vector<std::shared_ptr<data_channel>> chans;
  std::vector<qvx::async::bounded_receiver<qvx::inbound_data>> stalled;
  const std::size_t held[] = {300, 400, 200, 100};
  for (std::uint32_t id = 1; id <= 4; ++id) {
    auto [ch, rx] = data_channel::create(id, data_channel::initial_capacity, state.inbound);
    state.data_channels->insert(id, ch);
    chans.push_back(ch);
    stalled.push_back(std::move(rx));
    send_kib(id, held[id - 1]);
  }
  EXPECT_EQ(state.inbound->bytes(), 1000 * kib);
  for (const auto& ch : chans) EXPECT_FALSE(ch->is_closed());

  // 100 KiB more for the smallest takes the session past its limit.
  send_kib(4, 100);
  EXPECT_TRUE(chans[1]->is_closed());
  EXPECT_EQ(chans[1]->failure(), std::optional<std::string>("The server sent more than 1 MiB ahead of the local service"));
  EXPECT_EQ(state.data_channels->find(2), nullptr);
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_FALSE(chans[i]->is_closed()) << i;
  EXPECT_EQ(state.inbound->bytes(), 700 * kib);

  // What a task writes no longer counts, and the session goes on within its limit.
  auto item = stalled[0].try_recv();
  ASSERT_TRUE(item);
  chans[0]->written(item->data.size());
  EXPECT_EQ(chans[0]->queued_bytes(), 200 * kib);
  EXPECT_EQ(state.inbound->bytes(), 600 * kib);
  send_kib(3, 400);
  EXPECT_EQ(state.inbound->bytes(), 1000 * kib);
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_FALSE(chans[i]->is_closed()) << i;
}

// --- UDP ---

struct udp_service {
  udp::socket sock;
  std::vector<std::pair<udp::endpoint, std::string>> got;
};

// Echoes every datagram back in upper case, recording its source.
asio::awaitable<void> udp_echo(udp_service* s) {
  char buf[4096];
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string d(buf, n);
    s->got.emplace_back(from, d);
    std::transform(d.begin(), d.end(), d.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    co_await s->sock.async_send_to(asio::buffer(d), from, asio::as_tuple(asio::use_awaitable));
  }
}

proto::message udp_msg(const char* peer, std::uint16_t port, std::string d) {
  proto::data_channel_data_udp m;
  m.channel_id = chan_id;
  m.data.assign(d.begin(), d.end());
  m.socket_addr = client::socket_addr_to_message(udp::endpoint(asio::ip::make_address(peer), port));
  return m;
}

class UdpChannelTest : public DataChannelTest {
 protected:
  UdpChannelTest() : svc{udp::socket(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), {}} {
    spawn(udp_echo(&svc), "udp service");
  }
  void TearDown() override {
    end_session();
    EXPECT_EQ(state.inbound->bytes(), 0u);
    svc.sock.close();
    io_fixture::TearDown();
  }
  std::uint16_t port() const { return svc.sock.local_endpoint().port(); }

  std::vector<const proto::data_channel_data_udp*> replies() const { return sent_of<proto::data_channel_data_udp>(); }

  udp_service svc;
};

TEST_F(UdpChannelTest, EachPeerGetsItsOwnLocalSocket) {
  qvx::log::capture_guard logs;
  start_task(proto::protocol::udp, port(), 65536);
  push(udp_msg("10.0.0.1", 5000, "hello"));
  push(udp_msg("10.0.0.2", 6000, "other"));
  push(udp_msg("10.0.0.1", 5000, "again"));
  ASSERT_TRUE(run_until([&] { return replies().size() == 3 && sent_of<proto::data_channel_ack>().size() == 3; }));
  // Each datagram counted as held toward the service until it was sent.
  EXPECT_EQ(state.inbound->bytes(), 0u);
  ASSERT_EQ(svc.got.size(), 3u);
  EXPECT_EQ(svc.got[0].first, svc.got[2].first);
  EXPECT_NE(svc.got[0].first, svc.got[1].first);
  // Answers go back tagged with the peer that caused them; acks carry full lengths.
  for (auto* r : replies()) {
    auto peer = client::socket_addr_from_message(*r->socket_addr);
    ASSERT_TRUE(peer);
    const std::string d(r->data.begin(), r->data.end());
    EXPECT_EQ(client::peer_text(*peer), d == "OTHER" ? "10.0.0.2:6000" : "10.0.0.1:5000") << d;
  }
  for (auto* a : sent_of<proto::data_channel_ack>()) EXPECT_EQ(a->consumed, 5u);
  EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::trace, "UDP forwarder created for "), 2u);
}

TEST_F(UdpChannelTest, IdlePeerLosesItsSocket) {
  qvx::log::capture_guard logs;
  start_task(proto::protocol::udp, port(), 65536, {std::chrono::milliseconds(100)});
  push(udp_msg("10.0.0.1", 5000, "one"));
  ASSERT_TRUE(run_until([&] { return replies().size() == 1; }));
  ASSERT_TRUE(run_until(
      [&] { return count_lines(logs.sink(), qvx::log::level::debug, "UDP forwarder dropped for 10.0.0.1:5000") == 1; }));
  push(udp_msg("10.0.0.1", 5000, "two"));
  ASSERT_TRUE(run_until([&] { return replies().size() == 2; }));
  EXPECT_NE(svc.got[0].first, svc.got[1].first);
}

TEST_F(UdpChannelTest, ServerEofEndsEveryForwarderAndTheChannel) {
  qvx::log::capture_guard logs;
  auto ch = start_task(proto::protocol::udp, port(), 65536);
  push(udp_msg("10.0.0.1", 5000, "a"));
  push(udp_msg("10.0.0.2", 5000, "b"));
  ASSERT_TRUE(run_until([&] { return replies().size() == 2; }));
  client::close_data_channel(state, proto::data_channel_eof{chan_id, ""});
  ASSERT_TRUE(run_until(
      [&] { return count_lines(logs.sink(), qvx::log::level::debug, "UDP forwarder dropped for ") == 2; }));
  EXPECT_TRUE(run_until([&] { return ch.use_count() == 1; }));
}

TEST_F(UdpChannelTest, OversizedDatagramIsDroppedNotCut) {
  qvx::log::capture_guard logs;
  start_task(proto::protocol::udp, port(), 65536);
  // The service answers a 3000-byte datagram with 3000 bytes: too long for the
  // forwarder's 2048-byte buffer.
  push(udp_msg("10.0.0.1", 5000, std::string(3000, 'z')));
  ASSERT_TRUE(run_until([&] { return count_lines(logs.sink(), qvx::log::level::warn, "UDP datagram of 3000 bytes") == 1; }));
  push(udp_msg("10.0.0.1", 5000, "small"));
  ASSERT_TRUE(run_until([&] { return replies().size() == 1; }));
  EXPECT_EQ(replies()[0]->data.size(), 5u);
}

TEST_F(UdpChannelTest, DatagramWithoutPeerIsAcknowledgedAndDropped) {
  start_task(proto::protocol::udp, port(), 65536);
  proto::data_channel_data_udp m;
  m.channel_id = chan_id;
  m.data = {1, 2, 3};
  push(std::move(m));
  ASSERT_TRUE(run_until([&] { return sent_of<proto::data_channel_ack>().size() == 1; }));
  EXPECT_EQ(sent_of<proto::data_channel_ack>()[0]->consumed, 3u);
  EXPECT_TRUE(svc.got.empty());
}

// Answers the datagram "burst N" with N datagrams of 600 bytes, numbered, all at once.
asio::awaitable<void> udp_burster(udp::socket* s) {
  char buf[4096];
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const int count = std::stoi(std::string(buf + 6, n - 6));
    for (int i = 0; i < count; ++i) {
      std::string d(600, static_cast<char>('a' + i % 26));
      std::memcpy(d.data(), &i, sizeof i);
      boost::system::error_code ignored;
      s->send_to(asio::buffer(d), from, 0, ignored);
    }
  }
}

TEST_F(UdpChannelTest, BurstsLargerThanTheCreditArriveWholeAndInOrder) {
  // The service answers faster than the credit lets the agent send: what it sent
  // waits for acknowledgements and none of it is dropped by the agent.
  struct row {
    const char* name;
    std::vector<std::uint16_t> peers;
  };
  const std::vector<row> rows = {{"one peer", {5000}}, {"two peers share the credit", {5000, 5001}}};
  constexpr int burst = 100;           // 60000 bytes a peer, held in the kernel's buffer at worst
  constexpr std::uint32_t credit = 10000;
  udp::socket burster(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  spawn(udp_burster(&burster), "burster");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    qvx::log::capture_guard logs;
    sent.clear();
    auto ch = start_task(proto::protocol::udp, burster.local_endpoint().port(), credit);
    for (auto p : r.peers) push(udp_msg("10.0.0.1", p, "burst " + std::to_string(burst)));
    // The server acknowledges each message as it comes, as the relay does.
    std::size_t acked = 0;
    const auto total = burst * r.peers.size();
    ASSERT_TRUE(run_until([&] {
      const auto got = replies();
      for (; acked < got.size(); ++acked) ch->add_capacity(static_cast<std::uint32_t>(got[acked]->data.size()));
      return got.size() == total;
    })) << replies().size() << " of " << total;
    std::map<std::string, int> next;  // per peer, the number expected next
    for (auto* m : replies()) {
      ASSERT_EQ(m->data.size(), 600u);
      int i;
      std::memcpy(&i, m->data.data(), sizeof i);
      const auto peer = client::peer_text(*client::socket_addr_from_message(*m->socket_addr));
      EXPECT_EQ(i, next[peer]++) << peer;
    }
    EXPECT_EQ(ch->capacity(), credit);
    EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::warn, ""), 0u);
    client::close_data_channel(state, proto::data_channel_eof{chan_id, ""});
    ASSERT_TRUE(run_until([&] { return ch.use_count() == 1; }));
  }
  burster.close();
}

TEST_F(UdpChannelTest, PeerAndChannelEndsAreQuiet) {
  // However a peer or the channel ends in order, nothing is reported: no ERROR line,
  // no DataChannelEof, and every datagram of the server is acknowledged.
  enum class end_by { idle, service_gone, server, session };
  struct row {
    const char* name;
    end_by how;
  };
  const std::vector<row> rows = {
      {"a peer falls idle", end_by::idle},
      {"the service is gone (port unreachable)", end_by::service_gone},
      {"the server closes the channel", end_by::server},
      {"the session ends", end_by::session},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    qvx::log::capture_guard logs;
    sent.clear();
    std::uint16_t target = port();
    if (r.how == end_by::service_gone) {
      udp::socket gone(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      target = gone.local_endpoint().port();
    }
    auto ch = start_task(proto::protocol::udp, target, 65536, {std::chrono::milliseconds(50)});
    std::size_t pushed = 0;
    auto send_one = [&](std::uint16_t peer) {
      push(udp_msg("10.0.0.1", peer, "ping"));
      ++pushed;
      return run_until([&] { return sent_of<proto::data_channel_ack>().size() == pushed; });
    };
    ASSERT_TRUE(send_one(5000));
    ASSERT_TRUE(send_one(5001));
    switch (r.how) {
      case end_by::idle:
        ASSERT_TRUE(run_until(
            [&] { return count_lines(logs.sink(), qvx::log::level::debug, "UDP forwarder dropped for ") == 2; }));
        ASSERT_TRUE(send_one(5000));  // the channel goes on, with a new socket
        ASSERT_TRUE(run_until([&] { return replies().size() == 3; }));
        break;
      case end_by::service_gone:
        // The refusal comes back to the peer's socket; the next datagrams still go
        // out, each acknowledged, and the channel goes on.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_one(5000));
        EXPECT_TRUE(replies().empty());
        EXPECT_FALSE(ch->is_closed());
        // The refused peer's socket went; a later datagram got a new one.
        EXPECT_GE(count_lines(logs.sink(), qvx::log::level::trace, "UDP forwarder created for 10.0.0.1:5000"), 2u);
        break;
      case end_by::server: client::close_data_channel(state, proto::data_channel_eof{chan_id, ""}); break;
      case end_by::session:
        // The channels end first, with the outbound queue still open: an EOF the
        // task sent on its way out would be seen.
        client::end_data_channels(state);
        break;
    }
    if (r.how == end_by::idle || r.how == end_by::service_gone)
      client::close_data_channel(state, proto::data_channel_eof{chan_id, ""});
    ASSERT_TRUE(run_until([&] { return state.data_channels->empty() && ch.use_count() == 1; }));
    drain();
    EXPECT_EQ(sent_of<proto::data_channel_eof>().size(), 0u);
    EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::error, ""), 0u);
    EXPECT_EQ(count_lines(logs.sink(), qvx::log::level::warn, ""), 0u);
    if (r.how == end_by::session) {
      fair_rx.close();
      drain();
      new_session();  // for the rows that follow
    }
  }
}

}  // namespace
