// Data channels end to end: remote clients of the test server's relay reach a local
// service through the agent's own client task (the reconnect loop and its session),
// which publishes the service with an EndpointStart as the dispatcher would.

#include "client/session/client_state.hpp"
#include "common/log.hpp"
#include "common/protocol/messages.hpp"
#include "common/url.hpp"
#include "tests/support/client/session_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <dirent.h>
#include <sys/ioctl.h>
#include <future>
#include <random>
#include <thread>

namespace qvx {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;


std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A deterministic byte stream per seed.
struct stream_gen {
  std::mt19937_64 rng;
  explicit stream_gen(std::uint64_t seed) : rng(seed) {}
  void fill(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      const auto v = rng();
      std::memcpy(p + i, &v, std::min<std::size_t>(8, n - i));
    }
  }
};

struct digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~digest() { EVP_MD_CTX_free(ctx); }
  void add(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
};

// One side of a transfer: sends `size` bytes of stream `seed`, reads `size` bytes,
// and keeps the SHA-256 of both.
struct side_result {
  std::string sent_sha, got_sha;
  std::size_t got = 0;
  bool saw_eof = false;
  bool done = false;
};

awaitable<void> send_stream(tcp::socket* s, std::uint64_t seed, std::size_t size, std::string* sha) {
  stream_gen gen(seed);
  digest d;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::size_t off = 0; off < size;) {
    const auto n = std::min(buf.size(), size - off);
    gen.fill(buf.data(), n);
    d.add(buf.data(), n);
    auto [ec, w] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), use_tuple);
    if (ec) break;
    off += n;
  }
  *sha = d.hex();
}

awaitable<void> recv_stream(tcp::socket* s, std::size_t size, side_result* out) {
  digest d;
  std::vector<std::uint8_t> buf(64 * 1024);
  while (out->got < size) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    d.add(buf.data(), n);
    out->got += n;
  }
  out->got_sha = d.hex();
}

// Both directions at once; then either closes at once (`close_first`) or waits for
// the other side's end first.
awaitable<void> transfer(tcp::socket s, std::uint64_t seed, std::size_t size, bool close_first, side_result* out) {
  auto both = send_stream(&s, seed, size, &out->sent_sha) && recv_stream(&s, size, out);
  co_await std::move(both);
  if (!close_first && out->got == size) {
    char c;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), use_tuple);
    out->saw_eof = ec == asio::error::eof;
  }
  boost::system::error_code ignored;
  s.close(ignored);
  out->done = true;
}

struct local_service {
  tcp::acceptor acc;
  std::size_t size = 0;
  bool close_first = false;
  std::vector<std::unique_ptr<side_result>> results;
  explicit local_service(asio::io_context& io) : acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
};

awaitable<void> serve(local_service* svc) {
  for (std::uint64_t i = 0;; ++i) {
    auto [ec, s] = co_await svc->acc.async_accept(use_tuple);
    if (ec) co_return;
    svc->results.push_back(std::make_unique<side_result>());
    auto t = transfer(std::move(s), 1000 + i, svc->size, svc->close_first, svc->results.back().get());
    asio::co_spawn(svc->acc.get_executor(), std::move(t), asio::detached);
  }
}

awaitable<void> remote_client(std::uint16_t port, std::uint64_t seed, std::size_t size, bool close_first,
                              side_result* out) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (ec) {
    out->done = true;
    co_return;
  }
  s.set_option(tcp::no_delay(true));
  co_await transfer(std::move(s), seed, size, close_first, out);
}

struct DataRelay : ::testing::Test {
  test::temp_dir dir;
  std::optional<test::test_server> server{std::in_place, test::test_server_options{.record_data = false}};
  std::optional<test::test_relay> relay{std::in_place, *server};
  asio::io_context peers;  // the local service and the remote clients
  local_service svc{peers};
  std::vector<std::unique_ptr<side_result>> remotes;
  std::optional<test::client_runner> agent;
  // The client task's state, for a look at its data-channel map.
  std::atomic<client::client_state*> agent_state{nullptr};

  DataRelay() { asio::co_spawn(peers, serve(&svc), asio::detached); }

  void TearDown() override {
    stop_agent();
    if (relay) relay->stop();
    if (server) server->stop();
  }

  // The client task against `server`, publishing the local service (or, with
  // `port`, the one on that port, over `protocol`) once connected; over TLS when
  // `tls` (the server then listens for it).
  void start_agent(bool tls = false, proto::protocol protocol = proto::protocol::tcp, std::uint16_t port = 0) {
    test::client_runner_options o;
    o.hooks.before_session = [this](client::client_state& s) { agent_state = &s; };
    auto config = test::client_config_for(*server, dir.path);
    if (tls) {
      relay.reset();
      server.reset();
      server.emplace(test::test_server_options{.record_data = false, .tls = true});
      relay.emplace(*server);
      const auto root = (dir.path / "root.pem").string();
      test::write_file(root, server->ca_cert_pem());
      config = test::client_config_for(*server, dir.path);
      config.server = url::parse(server->tls_url() + "/").value();
      config.transport.websocket = websocket_config{true};
      tls_config t;
      t.trusted_root = root;
      config.transport.tls = t;
    }
    agent.emplace(std::make_shared<client::shared_config>(std::move(config)), std::move(o));
    ASSERT_TRUE(agent->wait_event(test::is_connect_state(proto::connect_state_value::connected)));
    proto::endpoint_start start;
    start.local_proto = protocol;
    start.local_addr = "127.0.0.1";
    start.local_port = port != 0 ? port : svc.acc.local_endpoint().port();
    ASSERT_TRUE(agent->command(proto::message{std::move(start)}));
  }

  // The dispatcher lets go of both queue ends, as it does when it exits: the session
  // ends in order, and a task waiting to retry a lost server returns too.
  void stop_agent() {
    if (!agent) return;
    agent->close_commands();
    agent->drop_events();
    EXPECT_TRUE(agent->wait_done(std::chrono::seconds(10)));
    agent.reset();
    agent_state = nullptr;
  }

  bool agent_channels_empty() const {
    auto* s = agent_state.load();
    return s && s->data_channels->empty();
  }

  std::uint16_t published_port(std::size_t index = 0) {
    auto ep = relay->wait_for_endpoint(std::chrono::seconds(10), index);
    return ep ? static_cast<std::uint16_t>(ep->remote_port) : 0;
  }

  // Starts `n` remote clients against `port`.
  void connect(std::uint16_t port, int n, std::size_t size, bool close_first) {
    for (int i = 0; i < n; ++i) {
      remotes.push_back(std::make_unique<side_result>());
      asio::co_spawn(peers, remote_client(port, 1 + remotes.size(), size, close_first, remotes.back().get()),
                     asio::detached);
    }
  }

  // Runs the peers until `done` holds.
  bool wait(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) peers.run_one_for(std::chrono::milliseconds(20));
    return done();
  }

  bool all_done() const {
    for (const auto& r : remotes)
      if (!r->done) return false;
    for (const auto& r : svc.results)
      if (!r->done) return false;
    return svc.results.size() == remotes.size();
  }

  // Each remote client got what one service connection sent, and that connection
  // got what the client sent.
  void expect_intact(std::size_t size) {
    std::map<std::string, const side_result*> by_sent;
    for (const auto& r : svc.results) by_sent[r->sent_sha] = r.get();
    for (const auto& r : remotes) {
      EXPECT_EQ(r->got, size);
      auto it = by_sent.find(r->got_sha);
      ASSERT_NE(it, by_sent.end()) << "a remote client got bytes no service connection sent";
      EXPECT_EQ(it->second->got_sha, r->sent_sha);
      EXPECT_EQ(it->second->got, size);
    }
  }
};

// The relay sets TCP_NODELAY once, on each endpoint's listener, and relies on the
// sockets it accepts taking it from there.
TEST(RelaySockets, AcceptedSocketsTakeNoDelayFromTheListener) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.set_option(tcp::no_delay(true));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  auto accepted = acc.accept();
  tcp::no_delay opt;
  accepted.get_option(opt);
  EXPECT_TRUE(opt.value());
}

// Plain and over TLS, where records cut frames anywhere and one read brings many.
TEST_F(DataRelay, BulkBothWaysArriveIntact) {
  struct row {
    const char* name;
    int connections;
    std::size_t size;
    bool tls = false;
  };
  const std::vector<row> rows = {{"one connection, 64 MiB each way", 1, 64u << 20},
                                 {"50 concurrent connections", 50, 1u << 20},
                                 {"TLS, one connection, 32 MiB each way", 1, 32u << 20, true},
                                 {"TLS, 20 concurrent connections", 20, 1u << 20, true}};
  std::uint16_t port = 0;
  std::optional<bool> agent_tls;
  for (const auto& r : rows) {
    if (agent_tls != r.tls) {
      agent_tls = r.tls;
      stop_agent();
      ASSERT_NO_FATAL_FAILURE(start_agent(r.tls));
      port = published_port();
      ASSERT_NE(port, 0);
    }
    remotes.clear();
    svc.results.clear();
    svc.size = r.size;
    connect(port, r.connections, r.size, true);
    ASSERT_TRUE(wait([&] { return all_done(); }, std::chrono::seconds(90))) << r.name;
    expect_intact(r.size);
    EXPECT_TRUE(wait([&] { return agent_channels_empty() && relay->open_channels() == 0; }))
        << r.name << ": channels left open";
  }
}

TEST_F(DataRelay, EitherSideMayCloseFirst) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const auto port = published_port();
  ASSERT_NE(port, 0);
  for (const bool service_first : {true, false}) {
    remotes.clear();
    svc.results.clear();
    svc.size = 300000;
    svc.close_first = service_first;
    connect(port, 3, 300000, !service_first);
    ASSERT_TRUE(wait([&] { return all_done(); })) << (service_first ? "service first" : "remote first");
    expect_intact(300000);
    // The side that waited saw the other's end.
    for (const auto& r : service_first ? remotes : svc.results) EXPECT_TRUE(r->saw_eof);
    EXPECT_TRUE(wait([&] { return agent_channels_empty() && relay->open_channels() == 0; }));
  }
}

// Pieces of every size whose frame heads take another form (the WebSocket length
// in 7 or 16 bits, the payload length in one to three bytes, several messages per
// read), each read by the relay on its own and framed where it lies: every byte
// reaches the service, plain and over TLS.
TEST_F(DataRelay, PiecesOfEveryHeadFormArriveIntact) {
  const std::vector<std::size_t> sizes = {1, 110, 111, 112, 127, 128, 300, 16383, 16384, 16385, 40000, 5};
  std::size_t total = 0;
  for (const auto n : sizes) total += n;
  for (const bool tls : {false, true}) {
    stop_agent();
    ASSERT_NO_FATAL_FAILURE(start_agent(tls));
    const auto port = published_port();
    ASSERT_NE(port, 0);
    svc.results.clear();
    svc.size = total;
    svc.close_first = false;
    tcp::socket client(peers);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client.set_option(tcp::no_delay(true));
    stream_gen gen(7);
    digest sent;
    std::size_t at = 0;
    for (const auto n : sizes) {
      std::vector<std::uint8_t> piece(n);
      gen.fill(piece.data(), n);
      sent.add(piece.data(), n);
      asio::write(client, asio::buffer(piece));
      at += n;
      ASSERT_TRUE(wait([&] { return !svc.results.empty() && svc.results[0]->got == at; })) << n << (tls ? " TLS" : "");
    }
    // The service's own stream comes back whole as well.
    digest got;
    std::size_t back = 0;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (back < total) {
      ASSERT_TRUE(wait([&] { return client.available() > 0; }));
      const auto n = client.read_some(asio::buffer(buf));
      got.add(buf.data(), n);
      back += n;
    }
    client.close();
    ASSERT_TRUE(wait([&] { return svc.results[0]->done; }));
    EXPECT_EQ(svc.results[0]->got_sha, sent.hex());
    EXPECT_EQ(got.hex(), svc.results[0]->sent_sha);
    EXPECT_TRUE(wait([&] { return agent_channels_empty() && relay->open_channels() == 0; }));
  }
}

TEST_F(DataRelay, ServerGoneMidTransferReleasesEverythingAndTheNextSessionWorks) {
  const auto fds_before = open_fds();
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const auto port = published_port();
  ASSERT_NE(port, 0);
  svc.size = 256u << 20;  // far more than flows before the server goes
  connect(port, 10, 256u << 20, true);
  ASSERT_TRUE(wait([&] {
    std::size_t got = 0;
    for (const auto& r : svc.results) got += r->got;
    return svc.results.size() == 10 && got > (4u << 20);
  }));
  const auto events_before = agent->events().size();
  relay->stop();
  server->stop();
  relay.reset();
  server.reset();
  // The agent's session ends; every channel task ends and resets its socket, which
  // the service sees as the end of each connection.
  ASSERT_TRUE(agent->wait_event(test::is_connect_state(proto::connect_state_value::disconnected),
                                std::chrono::seconds(10), events_before));
  EXPECT_TRUE(wait([&] {
    for (const auto& r : svc.results)
      if (!r->done) return false;
    return agent_channels_empty();
  }, std::chrono::seconds(10)));
  EXPECT_TRUE(wait([&] { return all_done(); }, std::chrono::seconds(10)));
  // The task, still retrying, lets go of its sockets between attempts; once it ends,
  // the process is back to the descriptors of before: the test server's listener and
  // its connection went with it, and so must every socket the agent opened.
  stop_agent();
  EXPECT_TRUE(wait([&] { return open_fds() <= fds_before; }, std::chrono::seconds(5)))
      << open_fds() << " descriptors open, " << fds_before << " before";

  // A new server, a new session: the data path works again.
  server.emplace(test::test_server_options{.record_data = false});
  relay.emplace(*server);
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const auto port2 = published_port();
  ASSERT_NE(port2, 0);
  remotes.clear();
  svc.results.clear();
  svc.size = 1u << 20;
  connect(port2, 2, 1u << 20, true);
  ASSERT_TRUE(wait([&] { return all_done(); }));
  expect_intact(1u << 20);
}

awaitable<void> write_blob(tcp::socket* s, std::size_t size, bool* done) {
  std::vector<std::uint8_t> blob(size, 'u');
  co_await asio::async_write(*s, asio::buffer(blob), use_tuple);
  *done = true;
}

awaitable<void> read_to_end(tcp::socket* s, std::size_t* got, std::optional<boost::system::error_code>* how) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_tuple);
    *got += n;
    if (ec) {
      how->emplace(ec);
      co_return;
    }
  }
}

// A remote client uploads through the tunnel to a service that has not read yet,
// and the server dies: what reached the service is only part of the upload, so its
// connection must end in a reset, never in an end of stream that reads as whole.
TEST_F(DataRelay, ServerGoneMidUploadResetsTheServicesConnection) {
  tcp::acceptor uploads(peers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_NO_FATAL_FAILURE(start_agent(false, proto::protocol::tcp, uploads.local_endpoint().port()));
  const auto port = published_port();
  ASSERT_NE(port, 0);
  tcp::socket remote(peers), service(peers);
  bool accepted = false;
  uploads.async_accept(service, [&](boost::system::error_code ec) { accepted = !ec; });
  remote.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Far more than the sockets on the way hold while the service does not read.
  constexpr std::size_t upload = 64u << 20;
  bool written = false;
  asio::co_spawn(peers, write_blob(&remote, upload, &written), asio::detached);
  ASSERT_TRUE(wait([&] { return accepted; }));
  // The upload is under way: the agent has written some of it to the service.
  ASSERT_TRUE(wait([&] {
    int queued = 0;
    return ::ioctl(service.native_handle(), FIONREAD, &queued) == 0 && queued >= (64 << 10);
  }, std::chrono::seconds(10)));
  const auto events_before = agent->events().size();
  relay->stop();
  server->stop();
  ASSERT_TRUE(agent->wait_event(test::is_connect_state(proto::connect_state_value::disconnected),
                                std::chrono::seconds(10), events_before));
  std::size_t got = 0;
  std::optional<boost::system::error_code> end;
  asio::co_spawn(peers, read_to_end(&service, &got, &end), asio::detached);
  ASSERT_TRUE(wait([&] { return end.has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(*end, asio::error::connection_reset) << end->message() << " after " << got << " bytes";
  EXPECT_LT(got, upload);
  boost::system::error_code ignored;
  remote.close(ignored);
  service.close(ignored);
  EXPECT_TRUE(wait([&] { return written; }, std::chrono::seconds(10)));
}

// --- UDP through the tunnel ---

// The bytes of the datagram of `size` bytes in the size sweep.
std::vector<std::uint8_t> sweep_datagram(std::size_t size) {
  std::vector<std::uint8_t> d(size);
  for (std::size_t j = 0; j < size; ++j) d[j] = static_cast<std::uint8_t>(size * 31 + j * 7);
  return d;
}

// Echoes every datagram to its sender and keeps what it got, in order.
awaitable<void> udp_echo(asio::ip::udp::socket* s, std::vector<std::vector<std::uint8_t>>* got) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, use_tuple);
    if (ec) co_return;
    got->emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_await s->async_send_to(asio::buffer(got->back()), from, use_tuple);
  }
}

// A remote peer sending datagrams of every size from 0 to `max_size` through `port`
// with at most `window` unanswered, keeping the answers in order. A datagram lost
// on the way ends the run (the caller's wait then fails).
awaitable<void> udp_sweep(asio::ip::udp::socket* s, std::uint16_t port, std::size_t max_size, std::size_t window,
                          std::vector<std::vector<std::uint8_t>>* answers, bool* done) {
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::uint8_t> buf(65536);
  std::size_t next = 0;
  while (answers->size() <= max_size) {
    while (next <= max_size && next < answers->size() + window) {
      const auto d = sweep_datagram(next++);
      auto [ec, n] = co_await s->async_send_to(asio::buffer(d), to, use_tuple);
      if (ec) co_return;
    }
    auto [ec, n] = co_await s->async_receive(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    answers->emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  *done = true;
}

TEST_F(DataRelay, UdpDatagramsOfEverySizeArriveIntactAndInOrder) {
  // The largest datagram the agent carries, and a window well inside the credit
  // both ways, so nothing is dropped on a loss-free loopback.
  constexpr std::size_t max_size = 2048;
  constexpr std::size_t window = 16;
  asio::ip::udp::socket service(peers, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::vector<std::uint8_t>> at_service, answers;
  asio::co_spawn(peers, udp_echo(&service, &at_service), asio::detached);
  ASSERT_NO_FATAL_FAILURE(start_agent(false, proto::protocol::udp, service.local_endpoint().port()));
  const auto port = published_port();
  ASSERT_NE(port, 0);
  asio::ip::udp::socket remote(peers, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  bool done = false;
  asio::co_spawn(peers, udp_sweep(&remote, port, max_size, window, &answers, &done), asio::detached);
  EXPECT_TRUE(wait([&] { return done; }, std::chrono::seconds(30)))
      << at_service.size() << " datagrams reached the service, " << answers.size() << " came back";
  // One datagram per message both ways: every size intact, boundaries and order kept.
  ASSERT_EQ(at_service.size(), max_size + 1);
  ASSERT_EQ(answers.size(), max_size + 1);
  for (std::size_t n = 0; n <= max_size; ++n) {
    ASSERT_EQ(at_service[n], sweep_datagram(n)) << "at the service, size " << n;
    ASSERT_EQ(answers[n], sweep_datagram(n)) << "back at the remote peer, size " << n;
  }
  boost::system::error_code ignored;
  remote.close(ignored);
  service.close(ignored);
  peers.poll();
}

// A local service that accepts and then never reads, with a small receive buffer so
// the kernel takes little of what is written to it.
struct stalled_service {
  tcp::acceptor acc;
  std::vector<tcp::socket> held;
  explicit stalled_service(asio::io_context& io) : acc(io) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acc.open(at.protocol());
    acc.set_option(asio::socket_base::receive_buffer_size(4096));
    acc.bind(at);
    acc.listen();
  }
};

awaitable<void> hold_connections(stalled_service* svc) {
  for (;;) {
    auto [ec, s] = co_await svc->acc.async_accept(use_tuple);
    if (ec) co_return;
    svc->held.push_back(std::move(s));
  }
}

TEST(StalledService, NeverHoldsUpTheSessionAndPastItsBoundLosesOnlyItsChannel) {
  // Bytes the kernel may take from the agent's socket: at most its 4 MiB send buffer
  // and the service's small receive buffer. Whatever the server sends beyond that
  // waits in the channel's inbound queue.
  struct row {
    const char* name;
    std::size_t large, small;  // 16 KiB messages, then one-byte messages
    bool overflows;
  };
  const std::vector<row> rows = {
      // Thousands of items beyond what the kernel takes, a few MiB in all: the queue
      // holds them and the session goes on at once.
      {"many small messages", 300, 3000, false},
      // More than 16 MiB beyond what the kernel takes: that channel alone is closed.
      {"past the bound", 1600, 0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    qvx::log::capture_guard logs;
    test::temp_dir dir;
    test::test_server server(test::test_server_options{.record_data = false});
    asio::io_context io;
    stalled_service svc(io);
    asio::co_spawn(io, hold_connections(&svc), asio::detached);
    test::client_runner agent(test::shared_config_for(server, dir.path));
    ASSERT_TRUE(agent.wait_event(test::is_connect_state(proto::connect_state_value::connected)));

    proto::create_data_channel_with_id open;
    open.channel_id = 1;
    open.endpoint.emplace();
    open.endpoint->guid = "stalled";
    open.endpoint->client.emplace();
    open.endpoint->client->local_proto = proto::protocol::tcp;
    open.endpoint->client->local_addr = "127.0.0.1";
    open.endpoint->client->local_port = svc.acc.local_endpoint().port();
    ASSERT_TRUE(server.send(proto::message{std::move(open)}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (svc.held.empty() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
    ASSERT_EQ(svc.held.size(), 1u);

    for (std::size_t i = 0; i < r.large; ++i)
      ASSERT_TRUE(server.send(proto::message{proto::data_channel_data{1, proto::bytes(16384, 'L')}}));
    for (std::size_t i = 0; i < r.small; ++i)
      ASSERT_TRUE(server.send(proto::message{proto::data_channel_data{1, proto::bytes{'s'}}}));
    ASSERT_TRUE(server.send(proto::message{proto::heart_beat{}}));
    EXPECT_TRUE(server.wait_until([&] { return server.heartbeats().answered == 1; }, std::chrono::seconds(5)))
        << "the session was held up by one channel";

    const auto eof = server.wait_for_kind<proto::data_channel_eof>(std::chrono::milliseconds(r.overflows ? 5000 : 200));
    std::size_t errors = 0;
    for (const auto& rec : logs.sink().records())
      if (rec.lvl == qvx::log::level::error) ++errors;
    if (r.overflows) {
      ASSERT_TRUE(eof);
      EXPECT_EQ(eof->message.get_if<proto::data_channel_eof>()->error,
                "The server sent more than 16 MiB ahead of the local service");
      EXPECT_EQ(errors, 1u);
    } else {
      EXPECT_FALSE(eof);
      EXPECT_EQ(errors, 0u);
    }
    // The session went on: the same connection answers the next heartbeat too.
    ASSERT_TRUE(server.send(proto::message{proto::heart_beat{}}));
    EXPECT_TRUE(server.wait_until([&] { return server.heartbeats().answered == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(server.connections(), 1u);
    agent.close_commands();
    EXPECT_TRUE(agent.wait_done(std::chrono::seconds(10)));
  }
}

}  // namespace
}  // namespace qvx
