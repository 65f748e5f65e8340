// 1 GiB of 16 KiB DataChannelData messages through websocket_connection over
// loopback TLS to the test server, against the same bytes written as raw 16 KiB
// TLS writes with the same TLS settings, in the same run (best of three rounds, the
// machine is shared). Prints the throughput
// ratio (goal >= 0.8) and the heap allocations per sent message (goal: 0, the
// message is encoded into the connection's own frame buffer).

#include "common/protocol/codec.hpp"
#include "common/transport/detail/tls_stream_impl.hpp"
#include "common/transport/websocket.hpp"
#include "tests/support/tls_fixtures.hpp"
#include "tests/support/ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

// ---- allocation counting on the client thread ----------------------------------

namespace {
thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using namespace std::chrono;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t chunk = 16 * 1024;
// 1 GiB unless the first argument gives another size in MiB.
std::uint64_t total = 1ull << 30;
std::uint64_t frames = total / chunk;

struct ws_result {
  // Kept open until the server has read everything: closing with the server's
  // unread session tickets in our receive buffer would reset the connection.
  std::optional<qvx::websocket_connection> conn;
  double seconds = 0;
  std::uint64_t allocations = 0;
  std::string error;
  bool done = false;
};

asio::awaitable<void> send_all(std::shared_ptr<const qvx::websocket_transport> transport,
                               qvx::connect_target target, ws_result* out) {
  auto connected = co_await qvx::websocket_connect(transport, target);
  if (!connected) {
    out->error = connected.error().joined();
    co_return;
  }
  auto* conn = &out->conn.emplace(std::move(*connected));
  qvx::proto::data_channel_data data;
  data.channel_id = 1;
  data.data.assign(chunk, 0x5a);
  // Warm-up: the first messages fill the recycling caches of the coroutine frames.
  for (int i = 0; i < 16; ++i) {
    qvx::proto::message warm(data);  // named: GCC 12 frees a temporary in co_await's call twice
    co_await conn->send(std::move(warm));
  }
  const auto start = steady_clock::now();
  for (std::uint64_t i = 0; i < frames; ++i) {
    qvx::proto::message msg(data);  // the caller's message, made outside the count
    counting = true;
    auto r = co_await conn->send(std::move(msg));
    counting = false;
    if (!r) {
      out->error = r.error().joined();
      co_return;
    }
  }
  out->seconds = duration<double>(steady_clock::now() - start).count();
  out->allocations = allocations;
  out->done = true;
}

asio::awaitable<void> raw_send_all(const qvx::tls_transport* transport, qvx::connect_target target,
                                   std::optional<qvx::tls_stream>* keep, double* seconds,
                                   std::string* cipher, std::string* error, bool* done) {
  auto stream = co_await qvx::tls_connect(*transport, target);
  if (!stream) {
    *error = stream.error().joined();
    co_return;
  }
  auto& s = keep->emplace(std::move(*stream)).get().stream;
  *cipher = SSL_get_cipher_name(s.native_handle());
  std::vector<std::uint8_t> buf(chunk + 6, 0x5a);
  const auto start = steady_clock::now();
  for (std::uint64_t i = 0; i < frames; ++i) {
    const auto ec = co_await s.write_all(buf);
    if (ec) {
      *error = ec.message();
      co_return;
    }
  }
  *seconds = duration<double>(steady_clock::now() - start).count();
  *done = true;
}

// The raw reference's server: TLS, read and drop.
struct raw_sink {
  asio::ip::tcp::acceptor acceptor;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  std::atomic<std::uint64_t> bytes{0};
  raw_sink(asio::io_context& io, const qvx::test::tls_fixtures& fx)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx.use_certificate_chain_file(fx.good_cert);
    ctx.use_private_key_file(fx.good_key, asio::ssl::context::pem);
  }
};

asio::awaitable<void> sink_run(raw_sink* sink) {
  auto [aec, sock] = co_await sink->acceptor.async_accept(use_tuple);
  if (aec) co_return;
  asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), sink->ctx);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    sink->bytes += n;
  }
}

void wait_for(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    total = std::strtoull(argv[1], nullptr, 10) << 20;
    frames = total / chunk;
  }
  const auto& fx = qvx::test::get_tls_fixtures();
  qvx::transport_config cfg;
  cfg.tls->trusted_root = fx.ca_cert;
  const auto transport = qvx::build_transport(cfg).value();
  const auto& tls = std::get<qvx::tls_transport>(transport->stream);
  const std::uint64_t encoded =
      qvx::proto::encoded_size(qvx::proto::message(qvx::proto::data_channel_data{1, qvx::proto::bytes(chunk)}));

  double best_ws = 1e9, best_raw = 1e9;
  std::uint64_t allocs = 0;
  std::string cipher;
  for (int round = 0; round < 3; ++round) {
    // The servers run on their own thread, as the real server is another process.
    asio::io_context server_io;
    qvx::test::ws_server_options opts;
    opts.kind = qvx::test::listen_kind::tls;
    opts.cert_file = fx.good_cert;
    opts.key_file = fx.good_key;
    opts.record_payloads = false;
    qvx::test::ws_test_server server(server_io, opts);
    raw_sink sink(server_io, fx);
    asio::co_spawn(server_io, sink_run(&sink), asio::detached);
    auto guard = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });

    asio::io_context io;
    ws_result ws;
    allocations = 0;
    asio::co_spawn(io, send_all(transport, {"localhost:" + std::to_string(server.port()),
                                            qvx::parse_unix_tcp_addr(server.host_port()).value()}, &ws),
                   asio::detached);
    const auto ws_start = steady_clock::now();
    // The open connection keeps its idle watchdog in the io_context: run until sent.
    while (!ws.done && ws.error.empty() && io.run_one()) {
    }
    if (!ws.error.empty()) {
      fmt::print(stderr, "websocket: {}\n", ws.error);
      return 1;
    }
    wait_for([&] { return server.payload_bytes() >= (frames + 16) * encoded; });
    const double ws_seconds = duration<double>(steady_clock::now() - ws_start).count();

    io.restart();
    double raw_seconds = 0;
    std::string error;
    std::optional<qvx::tls_stream> raw_stream;
    bool raw_done = false;
    const auto raw_start = steady_clock::now();
    asio::co_spawn(io, raw_send_all(&tls, {"localhost:" + std::to_string(sink.acceptor.local_endpoint().port()),
                                           qvx::parse_unix_tcp_addr("127.0.0.1:" + std::to_string(sink.acceptor.local_endpoint().port())).value()},
                                    &raw_stream, &raw_seconds, &cipher, &error, &raw_done),
                   asio::detached);
    while (!raw_done && error.empty() && io.run_one()) {
    }
    if (!error.empty()) {
      fmt::print(stderr, "raw: {}\n", error);
      return 1;
    }
    wait_for([&] { return sink.bytes.load() >= frames * (chunk + 6); });
    raw_seconds = duration<double>(steady_clock::now() - raw_start).count();

    ws.conn.reset();
    raw_stream.reset();
    asio::post(server_io, [&] { server.stop(); sink.acceptor.close(); });
    guard.reset();
    server_io.stop();
    server_thread.join();
    best_ws = std::min(best_ws, ws_seconds);
    best_raw = std::min(best_raw, raw_seconds);
    allocs = ws.allocations;
    fmt::print("round {}: websocket {:.3f} s, raw TLS {:.3f} s\n", round + 1, ws_seconds, raw_seconds);
  }
  const double gib = static_cast<double>(total) / (1u << 30);
  fmt::print("cipher: {}\n", cipher);
  fmt::print("websocket_connection: {:.1f} MiB/s ({} messages of {} bytes)\n", gib * 1024 / best_ws,
             frames, encoded);
  fmt::print("raw TLS writes:       {:.1f} MiB/s\n", gib * 1024 / best_raw);
  fmt::print("ratio websocket/raw:  {:.3f} (goal >= 0.8)\n", best_raw / best_ws);
  fmt::print("allocations per message sent: {:.3f} (goal: 0, encoded into the frame buffer)\n",
             static_cast<double>(allocs) / frames);
  return 0;
}
