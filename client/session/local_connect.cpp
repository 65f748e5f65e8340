#include "client/session/local_connect.hpp"

#include "common/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<result<void>> connect_local(tcp::socket& sock, const std::string& text) {
  auto addrs = co_await resolve_local(text);
  if (!addrs) co_return std::move(addrs.error());
  boost::system::error_code last;
  for (const auto& ep : *addrs) {
    boost::system::error_code ignored;
    if (sock.is_open()) sock.close(ignored);
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return result<void>{};
    last = ec;
  }
  co_return error(last);
}

}  // namespace qvx::client::detail
