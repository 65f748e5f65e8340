// The round-trip measurement: its texts, and the measurement itself against its
// own echo server on loopback (the public address pointed straight at it).

#include "client/l10n/l10n.hpp"
#include "client/ping.hpp"
#include "common/log.hpp"
#include "tests/support/io_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

TEST(Ping, FormatNanos) {
  struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "0 ns"},           {999, "999 ns"},         {1000, "1.00 µs"},     {1005, "1.00 µs"},
               {999999, "1000.00 µs"}, {1500000, "1.50 ms"},    {1000000000, "1.00 s"}, {1200000000, "1.20 s"},
               // Past the 32-bit range the samples are still exact.
               {5000000000, "5.00 s"}, {18446744073709551615ull, "18446744073.71 s"}};
  for (const auto& c : cases) EXPECT_EQ(format_nanos(c.n), c.text) << c.n;
}

TEST(Ping, Percentiles) {
  const std::string head = l10n::localize_plain(l10n::key::ping_time_percentiles);
  // Ten samples, shuffled: p50 is the 6th smallest, p95 and p99 the largest.
  std::vector<std::uint64_t> ten = {10000, 1000, 9000, 2000, 8000, 3000, 7000, 4000, 6000, 5000};
  EXPECT_EQ(ping_result_text(ten, false),
            head + "\n   p50: 6.00 µs\n   p95: 10.00 µs\n   p99: 10.00 µs\n   max: 10.00 µs");
  EXPECT_EQ(ping_result_text({1234}, false),
            head + "\n   p50: 1.23 µs\n   p95: 1.23 µs\n   p99: 1.23 µs\n   max: 1.23 µs");
  EXPECT_EQ(ping_result_text({1999}, true), "1");
  EXPECT_EQ(ping_result_text(ten, true), "6");
  EXPECT_EQ(ping_result_text({}, true), l10n::localize_plain(l10n::key::error_measurement));
  EXPECT_EQ(ping_result_text({}, false), l10n::localize_plain(l10n::key::error_measurement));
}

proto::server_endpoint echo_endpoint(std::uint16_t echo_port, std::uint16_t public_port) {
  proto::server_endpoint ep;
  ep.status = "online";
  ep.remote_proto = proto::protocol::tcp;
  ep.remote_addr = "localhost";  // wherever the echo server bound "localhost"
  ep.remote_port = public_port;
  proto::client_endpoint c;
  c.local_proto = proto::protocol::tcp;
  c.local_addr = "localhost";
  c.local_port = echo_port;
  ep.client = c;
  return ep;
}

class PingRun : public test::io_fixture {
 protected:
  // An echo listener bound the way `ping` publishes it: before anyone learns the port.
  ponger_listener listener() {
    auto l = ponger_listener::bind(ctx.get_executor(), "localhost");
    EXPECT_TRUE(l) << l.error().joined();
    return std::move(*l);
  }
  result<std::string> measure(proto::server_endpoint ep, ping_settings s, std::optional<ponger_listener> l) {
    std::optional<result<std::string>> out;
    spawn(store(std::move(ep), s, std::move(l), &out), "ping");
    EXPECT_TRUE(run_until([&] { return out.has_value(); }, std::chrono::seconds(30)));
    return out ? std::move(*out) : result<std::string>(error(std::string("did not finish")));
  }
  // Measures through `tunnel`, the public address, to an echo server of its own.
  result<std::string> measure_through(const tcp::acceptor& tunnel, std::chrono::milliseconds ping_limit) {
    ping_settings s;
    s.settle = std::chrono::milliseconds(1);
    s.ping_limit = ping_limit;
    auto echo = listener();
    auto ep = echo_endpoint(echo.port(), tunnel.local_endpoint().port());
    ep.remote_addr = "127.0.0.1";
    return measure(ep, s, std::move(echo));
  }
  static asio::awaitable<void> store(proto::server_endpoint ep, ping_settings s, std::optional<ponger_listener> l,
                                     std::optional<result<std::string>>* out) {
    auto r = co_await run_ping_test(std::move(ep), true, s, std::move(l));
    out->emplace(std::move(r));
  }
};

TEST_F(PingRun, MeasuresThroughItsOwnEchoServer) {
  auto echo = listener();
  const auto port = echo.port();
  ping_settings s;
  s.settle = std::chrono::milliseconds(1);
  auto r = measure(echo_endpoint(port, port), s, std::move(echo));
  ASSERT_TRUE(r.has_value()) << r.error().joined();
  EXPECT_FALSE(r->empty());
  EXPECT_EQ(r->find_first_not_of("0123456789"), std::string::npos) << *r;
}

// A public address that accepts but never answers: each ping runs into its limit,
// which counts as failed, and the result is the no-measurement text.
asio::awaitable<void> silent_server(tcp::acceptor& acceptor, std::vector<tcp::socket>* held) {
  for (;;) {
    tcp::socket s(acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(s, use_tuple);
    if (ec) co_return;
    held->push_back(std::move(s));
  }
}

TEST_F(PingRun, StalledTunnelEndsWithNoMeasurement) {
  tcp::acceptor silent(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<tcp::socket> held;
  spawn(silent_server(silent, &held), "silent server");
  auto r = measure_through(silent, std::chrono::milliseconds(100));
  ASSERT_TRUE(r.has_value()) << r.error().joined();
  EXPECT_EQ(*r, l10n::localize_plain(l10n::key::error_measurement));
  silent.close();
  held.clear();
}

// A tunnel that holds the warm-up's echo until the next ping comes (so past the
// warm-up's time limit), then sends both echoes and echoes everything after: the
// late echo is dropped, and each timed ping waits for its own.
asio::awaitable<void> late_first_echo(tcp::acceptor& acceptor, std::vector<std::string>* seen) {
  tcp::socket s(acceptor.get_executor());
  auto [ec] = co_await acceptor.async_accept(s, use_tuple);
  if (ec) co_return;
  char buf[4096];
  std::string held;
  for (;;) {
    auto [rerr, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (rerr) co_return;
    seen->emplace_back(buf, n);
    held.append(buf, n);
    if (seen->size() == 1 && held.size() <= 48) continue;
    auto [werr, w] = co_await asio::async_write(s, asio::buffer(held), use_tuple);
    if (werr) co_return;
    held.clear();
  }
}

TEST_F(PingRun, ALateEchoIsDroppedNotTakenForTheNextOne) {
  log::capture_guard logs(log::level::debug);
  tcp::acceptor tunnel(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::string> seen;
  spawn(late_first_echo(tunnel, &seen), "tunnel");
  auto r = measure_through(tunnel, std::chrono::milliseconds(100));
  ASSERT_TRUE(r.has_value()) << r.error().joined();
  EXPECT_EQ(r->find_first_not_of("0123456789"), std::string::npos) << *r;
  EXPECT_NE(logs.sink().text().find("Dropping the late echo of ping 0"), std::string::npos) << logs.sink().text();
  // Eleven pings of 48 bytes, each numbered.
  std::string sent;
  for (const auto& piece : seen) sent += piece;
  ASSERT_EQ(sent.size(), 11u * 48);
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(sent.substr(i * 48, 8), fmt::format("{:08}", i));
  tunnel.close();
  drain();
}

TEST_F(PingRun, UnreachableAddressFailsAndNoClientIsNoMeasurement) {
  // A port that refuses: bound but not listening, so nobody else can listen there.
  tcp::socket closed_socket(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto closed = closed_socket.local_endpoint().port();
  ping_settings s;
  s.settle = std::chrono::milliseconds(1);
  auto echo = listener();
  auto unreachable = echo_endpoint(echo.port(), closed);
  unreachable.remote_addr = "127.0.0.1";
  auto r = measure(unreachable, s, std::move(echo));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to connect to 127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(r.error().chain().size(), 2u);

  auto no_client = echo_endpoint(1, 1);
  no_client.client.reset();
  r = measure(no_client, s, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, l10n::localize_plain(l10n::key::error_measurement));
}

}  // namespace
}  // namespace qvx::client
