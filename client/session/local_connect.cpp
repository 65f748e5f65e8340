#include "client/session/local_connect.hpp"

#include "common/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <cerrno>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace qvx::client::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<result<std::vector<tcp::endpoint>>> resolve_local(std::string text) {
  auto split = split_host_port(text);
  if (!split) co_return error("could not resolve to any address");
  auto [host, port] = std::move(*split);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto numeric = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(numeric, port)};
  const auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const auto service = std::to_string(port);
  auto [rec, found] = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return error(rec);
  std::vector<tcp::endpoint> out;
  for (const auto& e : found) out.push_back(e.endpoint());
  if (out.empty()) co_return error("could not resolve to any address");
  co_return out;
}

std::optional<std::vector<tcp::endpoint>> loopback_addresses(std::string_view text) {
  auto split = split_host_port(text);
  if (!split) return std::nullopt;
  std::string host = split->first;
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (host != "localhost") return std::nullopt;
  return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v4::loopback(), split->second),
                                    tcp::endpoint(asio::ip::address_v6::loopback(), split->second)};
}

namespace {

// settled: the connect is over; the socket's pending error tells how.
enum class connect_state { connected, pending, settled, failed };

// Starts a connect and looks once, without waiting, whether it is done: to a local
// service it nearly always is by the time connect returns, so the channel's first
// bytes go out without a round through the reactor.
connect_state start_connect(tcp::socket& sock, const tcp::endpoint& ep, boost::system::error_code& ec) {
  sock.open(ep.protocol(), ec);
  if (ec) return connect_state::failed;
  // Its reads and writes then return would_block rather than wait.
  sock.non_blocking(true, ec);
  if (ec) return connect_state::failed;
  const int fd = sock.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return connect_state::connected;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) {
    ec.assign(errno, boost::system::system_category());
    return connect_state::failed;
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return connect_state::pending;
  // Writable and nothing wrong: established. Otherwise the socket holds the reason.
  if ((p.revents & (POLLERR | POLLHUP)) == 0) return connect_state::connected;
  return connect_state::settled;
}

// The outcome of a connect the socket has finished with.
boost::system::error_code connect_error(tcp::socket& sock) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    return {errno, boost::system::system_category()};
  if (err == 0) return {};
  return {err, boost::system::system_category()};
}

}  // namespace

asio::awaitable<result<void>> connect_local(tcp::socket& sock, const std::string& text) {
  // "localhost" is the loopback address whatever the resolver would say, so the
  // usual published service costs no trip through the resolver's thread per
  // channel; both loopback addresses are tried, IPv4 first.
  std::vector<tcp::endpoint> addrs;
  if (auto loopback = loopback_addresses(text)) {
    addrs = std::move(*loopback);
  } else {
    auto resolved = co_await resolve_local(text);
    if (!resolved) co_return std::move(resolved.error());
    addrs = std::move(*resolved);
  }
  boost::system::error_code last;
  for (const auto& ep : addrs) {
    boost::system::error_code ignored;
    if (sock.is_open()) sock.close(ignored);
    boost::system::error_code ec;
    auto state = start_connect(sock, ep, ec);
    if (state == connect_state::pending) {
      auto [wait_ec] = co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) {
        last = wait_ec;
        continue;
      }
      state = connect_state::settled;
    }
    if (state == connect_state::connected) co_return result<void>{};
    if (state == connect_state::settled) ec = connect_error(sock);
    if (!ec) co_return result<void>{};
    last = ec;
  }
  co_return error(last);
}

}  // namespace qvx::client::detail
