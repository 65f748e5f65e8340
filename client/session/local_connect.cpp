#include "client/session/local_connect.hpp"

#include "common/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <optional>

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
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return result<void>{};
    last = ec;
  }
  co_return error(last);
}

}  // namespace qvx::client::detail
