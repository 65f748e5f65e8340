/*
 * Measures round trips through the tunnel. An echo server accepts connections and writes every
 * byte it reads straight back, while run_ping_test connects to the endpoint's public address,
 * sends numbered 48-byte pings and times each one until its own echo returns. The echo server's
 * accept loop and a stop watcher share a ponger_state, and dropping the stop channel's sender
 * makes the watcher close the acceptor, which ends the loop. Each ping goes through
 * send_ping_limited, which cancels the socket's operations when its timer fires first.
 * ping_result_text turns the samples into percentiles, or a bare median in microseconds.
 */
#include "client/ping.hpp"

#include "client/l10n/l10n.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/protocol/text_forms.hpp"
#include "common/transport/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view log_target = "quorvex_client::ping";
// Awaited operations yield their error code in a tuple instead of throwing, so every step below
// checks the error itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Every ping and every echo is exactly this many bytes, and send_ping consumes its receive buffer
// in units of this size.
constexpr std::size_t payload_size = 48;
// Size of the echo server's buffer for each connection and of the measuring side's echo_buffer; a
// read fills at most the space that is left.
constexpr std::size_t buffer_size = 65000;

// What the stop watcher and the accept loop share; both run on the loop's strand.
struct ponger_state {
  explicit ponger_state(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
  // Set by watch_stop before it closes the acceptor. Both a stop and a genuine failure end the
  // pending accept with an error, and this flag tells them apart.
  bool stopped = false;
};

asio::awaitable<void> watch_stop(std::shared_ptr<ponger_state> st, ponger_stop_receiver stop) {
  // A value and the sender's end both mean stop.
  (void)co_await stop.recv();
  // Set before the close, so the accept that the close aborts finds the flag already set and the
  // loop reports a stop instead of an error.
  st->stopped = true;
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
}

// Echoes until the peer closes, a read or write fails, or a read returns nothing. Each chunk is
// written in full before the next read, so the bytes come back in the order they arrived.
asio::awaitable<void> ponger_echo_connection(tcp::socket sock) {
  std::vector<char> buf(buffer_size);
  for (;;) {
    auto [rerr, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (rerr == asio::error::eof) break;
    if (rerr) {
      QVX_ERROR(log_target, "Error reading from TCP socket: {}", describe(rerr));
      break;
    }
    if (n == 0) break;
    auto [werr, written] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), use_tuple);
    (void)written;
    if (werr) {
      QVX_ERROR(log_target, "Error writing to TCP socket: {}", describe(werr));
      break;
    }
  }
  // Errors on close are discarded because the connection is over either way.
  boost::system::error_code ignored;
  sock.close(ignored);
}

// Accepts until stopped or until an accept fails. Each peer socket is moved into its own detached
// echo task, so several connections are served at once while the loop keeps accepting.
asio::awaitable<void> ponger_accept_loop(std::shared_ptr<ponger_state> st, ponger_stop_receiver stop) {
  const auto ex = co_await asio::this_coro::executor;
  // The watcher closes the listener when the stop signal comes, which ends the
  // pending accept; whichever comes first wins.
  asio::co_spawn(ex, watch_stop(st, std::move(stop)), asio::detached);
  for (;;) {
    tcp::socket peer(ex);
    auto [err] = co_await st->acceptor.async_accept(peer, use_tuple);
    // Checked before the error: after a stop the accept fails because of the close, and without
    // this check that would be logged as a failure.
    if (st->stopped) {
      QVX_DEBUG(log_target, "TCP ponger received stop signal");
      break;
    }
    if (err) {
      QVX_ERROR(log_target, "Failed to accept TCP connection: {}", describe(err));
      break;
    }
    // The peer's address is only used for the log line, so a failure to read it is ignored.
    boost::system::error_code ec;
    const auto from = peer.remote_endpoint(ec);
    QVX_DEBUG(log_target, "TCP client connected from {}:{}", from.address().to_string(), from.port());
    async::task::spawn(ex, ponger_echo_connection(std::move(peer))).detach();
  }
  // Also reached after an accept error, when the watcher has not closed the listener; closing it
  // frees the port.
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
}

// Each ping carries its sequence number (8 digits, then "x" up to 48 bytes), so an
// echo that comes back after its ping ran into the time limit is recognised and
// dropped instead of being taken for the answer to a later ping.
using ping_payload = std::array<char, payload_size>;
constexpr std::size_t sequence_digits = 8;

// Fills the payload with 'x', then writes the sequence number modulo 10^8, zero-padded, over the
// first 8 bytes. For example, seq 42 gives "00000042" followed by 40 'x'.
ping_payload payload_for(std::uint32_t seq) {
  ping_payload p;
  p.fill('x');
  const auto digits = fmt::format("{:0{}}", seq % 100000000u, sequence_digits);
  std::copy(digits.begin(), digits.end(), p.begin());
  return p;
}

// The sequence number of an echoed payload; none when it is not one of ours.
std::optional<std::uint32_t> sequence_of(const char* frame) {
  // The caller has at least payload_size bytes held. For example, "00000042" followed by 40 'x'
  // parses to 42.
  std::uint32_t seq = 0;
  for (std::size_t i = 0; i < sequence_digits; ++i) {
    // Any non-digit in the number field means the frame is not one of our pings.
    if (frame[i] < '0' || frame[i] > '9') return std::nullopt;
    seq = seq * 10 + static_cast<std::uint32_t>(frame[i] - '0');
  }
  for (std::size_t i = sequence_digits; i < payload_size; ++i)
    if (frame[i] != 'x') return std::nullopt;
  return seq;
}

// The measuring side's receive buffer; bytes past the echo just taken stay for the
// next ping.
struct echo_buffer {
  std::vector<char> data = std::vector<char>(buffer_size);
  // Received bytes at the front of data that are not consumed yet. Only whole payloads are
  // consumed, so part of an echo waits here for the rest.
  std::size_t held = 0;
};

// Sends ping `seq` and reads echoes until its own; returns the count read back
// (the payload's size), 0 when the ping failed. Echoes of earlier pings are dropped.
asio::awaitable<std::size_t> send_ping(tcp::socket& sock, std::uint32_t seq, echo_buffer& buf) {
  QVX_DEBUG(log_target, "Sending ping");
  const ping_payload payload = payload_for(seq);
  auto [werr, written] = co_await asio::async_write(sock, asio::buffer(payload), use_tuple);
  (void)written;
  if (werr) {
    QVX_ERROR(log_target, "Sending ping failed: {}", describe(werr));
    co_return 0;
  }
  // Echoes already held are checked before anything more is read, because an earlier read may have
  // brought a late echo together with this ping's echo.
  for (;;) {
    while (buf.held >= payload_size) {
      const auto echoed = sequence_of(buf.data.data());
      // Moves the remaining bytes to the front, dropping the frame just examined whatever it held.
      std::memmove(buf.data.data(), buf.data.data() + payload_size, buf.held - payload_size);
      buf.held -= payload_size;
      if (echoed == seq) co_return payload_size;
      // A frame that is not a ping, or one numbered above the ping just sent, cannot be a late
      // echo, so the stream is out of step and the ping fails. A lower number is a ping that timed
      // out earlier: when waiting for 5 and finding 3, the 3 is dropped and the loop goes on.
      if (!echoed || *echoed > seq) {
        QVX_ERROR(log_target, "Error reading from socket: the echo is not a ping of ours");
        co_return 0;
      }
      QVX_DEBUG(log_target, "Dropping the late echo of ping {}", *echoed);
    }
    // Appends after the held bytes. A read may bring only part of an echo, and that part stays
    // held until the rest arrives.
    auto [rerr, n] = co_await sock.async_read_some(
        asio::buffer(buf.data.data() + buf.held, buf.data.size() - buf.held), use_tuple);
    if (rerr == asio::error::eof) co_return 0;
    if (rerr) {
      QVX_ERROR(log_target, "Error reading from socket: {}", describe(rerr));
      co_return 0;
    }
    // A read of zero bytes is taken as the connection closing.
    if (n == 0) co_return 0;
    buf.held += n;
  }
}

// send_ping within `limit`; past it the socket's operations are cancelled and the
// ping counts as failed.
asio::awaitable<std::size_t> send_ping_limited(tcp::socket& sock, std::uint32_t seq, echo_buffer& buf,
                                               std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The flags live on the heap and are shared with the timer's handler by copy. finished stops a
  // handler that runs after send_ping has returned from cancelling the socket. expired tells this
  // coroutine that the time limit cancelled its operations.
  auto finished = std::make_shared<bool>(false);
  auto expired = std::make_shared<bool>(false);
  timer.async_wait([finished, expired, &sock](boost::system::error_code ec) {
    if (ec || *finished) return;
    *expired = true;
    boost::system::error_code ignored;
    // Cancelling aborts the pending write or read, so send_ping returns 0. Bytes of a
    // half-received echo stay in buf, and a later ping drops that echo as late.
    sock.cancel(ignored);
  });
  const std::size_t n = co_await send_ping(sock, seq, buf);
  *finished = true;
  timer.cancel();
  // Once the handler has fired, the ping counts as failed even if send_ping produced a result.
  if (*expired) {
    QVX_ERROR(log_target, "Ping timed out after {} ms", limit.count());
    co_return 0;
  }
  co_return n;
}

// Resolves "host:port" with a numeric service and connects to the first resolved address that
// accepts. A host still in square brackets, such as "[::1]", is resolved as "::1".
asio::awaitable<result<tcp::socket>> connect_to(std::string target) {
  auto split = split_host_port(target);
  if (!split) co_return split.error();
  auto host = split->first;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rerr, found] =
      co_await resolver.async_resolve(host, std::to_string(split->second), tcp::resolver::numeric_service, use_tuple);
  if (rerr) co_return error(rerr);
  tcp::socket sock(ex);
  auto [cerr, where] = co_await asio::async_connect(sock, found, use_tuple);
  (void)where;
  if (cerr) co_return error(cerr);
  co_return std::move(sock);
}

}  // namespace

// Holds the bound, listening acceptor until start_tcp_ponger moves it into the accept loop's
// state.
struct ponger_listener::impl {
  explicit impl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

ponger_listener::ponger_listener(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
ponger_listener::ponger_listener(ponger_listener&&) noexcept = default;
ponger_listener& ponger_listener::operator=(ponger_listener&&) noexcept = default;
ponger_listener::~ponger_listener() = default;

std::uint16_t ponger_listener::port() const {
  boost::system::error_code ec;
  // An error while reading the local endpoint is ignored.
  return impl_->acceptor.local_endpoint(ec).port();
}

result<ponger_listener> ponger_listener::bind(const asio::any_io_executor& ex, const std::string& host) {
  // The first address of the name, as the session tries it first when it connects.
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  // Service "0" lets the system choose a free port at bind time; port() then reports that port so
  // it can be published.
  const auto found = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
  if (ec) return error(ec);
  boost::system::error_code last;
  // Resolved addresses are tried in order. The first one that opens, binds and listens is kept,
  // and the acceptor is moved into the listener so that its socket stays open.
  for (const auto& entry : found) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code step;
    acceptor.open(entry.endpoint().protocol(), step);
    if (!step) acceptor.bind(entry.endpoint(), step);
    if (!step) acceptor.listen(asio::socket_base::max_listen_connections, step);
    if (!step) return ponger_listener(std::make_unique<impl>(std::move(acceptor)));
    last = step;
  }
  // When the name resolved to nothing, last is never set, so the generic message is returned.
  if (last) return error(last);
  return error(std::string("could not resolve to any address"));
}

// Runs the accept loop inside this coroutine, so it returns only when the loop ends.
asio::awaitable<void> start_tcp_ponger(ponger_listener listener, ponger_stop_receiver stop) {
  boost::system::error_code ec;
  const auto local = listener.impl_->acceptor.local_endpoint(ec);
  QVX_DEBUG(log_target, "Starting TCP ponger on {}:{}", local.address().to_string(), local.port());
  auto st = std::make_shared<ponger_state>(std::move(listener.impl_->acceptor));
  co_await ponger_accept_loop(std::move(st), std::move(stop));
}

// Returns as soon as a listener is up, with the accept loop running as a detached task. A failure
// to bind is only logged, never returned.
asio::awaitable<void> start_tcp_ponger(std::string address, ponger_stop_receiver stop) {
  QVX_DEBUG(log_target, "Starting TCP ponger on {}", address);
  const auto ex = co_await asio::this_coro::executor;
  auto split = split_host_port(address);
  if (!split) {
    QVX_ERROR(log_target, "Failed to bind TCP ponger to {}: {}", address, split.error().message());
    co_return;
  }
  tcp::resolver resolver(ex);
  auto [rerr, found] = co_await resolver.async_resolve(split->first, std::to_string(split->second),
                                                       tcp::resolver::numeric_service, use_tuple);
  // The reason given if no address can be bound: the resolver's error, the last failed step's
  // error, or the generic text when the name resolved to nothing.
  std::string why = rerr ? describe(rerr) : std::string("could not resolve to any address");
  for (const auto& entry : found) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    // reuse_address lets the port be bound again while connections from an earlier run are still
    // lingering.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      why = describe(ec);
      continue;
    }
    auto st = std::make_shared<ponger_state>(std::move(acceptor));
    async::task::spawn(ex, ponger_accept_loop(std::move(st), std::move(stop))).detach();
    co_return;
  }
  QVX_ERROR(log_target, "Failed to bind TCP ponger to {}: {}", address, why);
}

// Chooses the unit by size and shows two decimals above nanoseconds. For example, 999 gives "999
// ns", 12300 gives "12.30 µs" and 1500000000 gives "1.50 s".
std::string format_nanos(std::uint64_t nanos) {
  const double n = static_cast<double>(nanos);
  if (nanos < 1000) return fmt::format("{} ns", nanos);
  if (nanos < 1000000) return fmt::format("{:.2f} µs", n / 1e3);
  if (nanos < 1000000000) return fmt::format("{:.2f} ms", n / 1e6);
  return fmt::format("{:.2f} s", n / 1e9);
}

std::string ping_result_text(std::vector<std::uint64_t> samples, bool bare) {
  if (samples.empty()) return l10n::localize_plain(l10n::key::error_measurement);
  std::sort(samples.begin(), samples.end());
  // Nearest rank on the sorted copy: the index is floor(size·q), capped at the last sample. With
  // 10 samples, p50 is samples[5], and p95 and p99 are both samples[9].
  const auto at = [&samples](double q) {
    const auto i = static_cast<std::size_t>(static_cast<double>(samples.size()) * q);
    return samples[std::min(i, samples.size() - 1)];
  };
  // Bare output is the median in whole microseconds, truncated, so 12999 ns prints 12.
  if (bare) return std::to_string(at(0.5) / 1000);
  return fmt::format("{}\n   p50: {}\n   p95: {}\n   p99: {}\n   max: {}",
                     l10n::localize_plain(l10n::key::ping_time_percentiles), format_nanos(at(0.5)),
                     format_nanos(at(0.95)), format_nanos(at(0.99)), format_nanos(samples.back()));
}

// Uses the default settings and no listener bound beforehand, so the echo server binds the
// endpoint's local port itself.
asio::awaitable<result<std::string>> run_ping_test(proto::server_endpoint endpoint, bool bare) {
  ping_settings defaults;
  std::optional<ponger_listener> none;
  co_return co_await run_ping_test(std::move(endpoint), bare, defaults, std::move(none));
}

asio::awaitable<result<std::string>> run_ping_test(proto::server_endpoint endpoint, bool bare,
                                                   ping_settings settings, std::optional<ponger_listener> listener) {
  QVX_DEBUG(log_target, "Running ping test on {}", proto::display_server_endpoint(endpoint));
  if (!endpoint.client) {
    // Nothing to echo on: shown as a measurement that found nothing.
    QVX_WARN(log_target, "The acknowledged echo endpoint names no local port");
    co_return result<std::string>(boost::system::in_place_value, l10n::localize_plain(l10n::key::error_measurement));
  }
  // The endpoint's public address: each ping travels through the server to the echo server and
  // back.
  const std::string target = fmt::format("{}:{}", endpoint.remote_addr, endpoint.remote_port);
  const auto ex = co_await asio::this_coro::executor;

  // A channel with room for one value, used only as a stop signal for the echo server's watcher.
  auto [stop_tx, stop_rx] = async::make_bounded_channel<int>(1);
  if (listener) {
    async::task::spawn(ex, start_tcp_ponger(std::move(*listener), std::move(stop_rx))).detach();
  } else {
    // Not one of the listeners bound at publishing: bind the port now.
    async::task::spawn(ex, start_tcp_ponger(fmt::format("localhost:{}", endpoint.client->local_port),
                                            std::move(stop_rx)))
        .detach();
  }

  // Gives the echo server time to start listening before the connection is tried.
  asio::steady_timer settle(ex, settings.settle);
  (void)co_await settle.async_wait(use_tuple);

  std::string step_name = "Connect";
  auto connecting = connect_to(target);
  // Connecting is bounded by connect_limit, and a failure gets the target added to its context.
  auto connected = co_await with_timeout(std::move(step_name),
                                         static_cast<std::uint64_t>(settings.connect_limit.count()),
                                         std::move(connecting));
  if (!connected) co_return std::move(connected.error()).context("Failed to connect to " + target);
  tcp::socket sock = std::move(*connected);

  echo_buffer buf;
  // Ping 0 is a warm-up. Its time is not recorded and its result is ignored, so a failure there
  // does not end the test; the timed pings then go on from 1.
  std::uint32_t seq = 0;
  (void)co_await send_ping_limited(sock, seq, buf, settings.ping_limit);

  std::vector<std::uint64_t> samples;
  // max keeps a negative timed_pings from turning into a huge reservation.
  samples.reserve(static_cast<std::size_t>(std::max(0, settings.timed_pings)));
  for (int i = 0; i < settings.timed_pings; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = co_await send_ping_limited(sock, ++seq, buf, settings.ping_limit);
    const auto took = std::chrono::steady_clock::now() - start;
    // The first failed or timed-out ping ends the series, and the samples taken so far are still
    // reported.
    if (n == 0 || n != payload_size) break;
    samples.push_back(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    // A zero-length wait hands control back to the executor between pings, so the echo server and
    // other tasks get to run.
    asio::steady_timer pause(ex, std::chrono::milliseconds(0));
    (void)co_await pause.async_wait(use_tuple);
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  // Dropping the sender ends the watcher's receive, which closes the listener and stops the accept
  // loop.
  stop_tx = {};
  co_return result<std::string>(boost::system::in_place_value, ping_result_text(std::move(samples), bare));
}

}  // namespace qvx::client
