/*
 * Fixes the default server address once from the environment and the build's domain, parses ports
 * with one hand-written u16 parser worded like the standard one, and resolves host:port text,
 * taking numeric hosts directly and names through Asio's resolver.
 */
#include "common/net.hpp"

#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#ifndef QVX_DEFAULT_DOMAIN
#error "QVX_DEFAULT_DOMAIN must be defined by the build"
#endif

namespace qvx {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

result<std::uint16_t> parse_u16(std::string_view text) {
  if (text.empty()) return qvx::error(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // Only one leading '+' is dropped: "+" alone, "++5" and "-5" are all refused as bad digits.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return qvx::error(std::string("invalid digit found in string"));
  // Left to right, stopping at the first fault, as the standard parser does: "99999x"
  // is too large, "7000x0" has a bad digit.
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return qvx::error(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at most 65535 before the next multiply, so the 32-bit
    // value never overflows: "70000" fails at its fifth digit.
    if (value > 65535) return qvx::error(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port_override(const char* value) noexcept {
  // An unset, non-UTF-8 or unparsable QUORVEX_PORT falls back to 443; "0" parses and is kept.
  if (value == nullptr) return 443;
  const std::string_view text(value);
  if (!valid_utf8(text)) return 443;
  auto port = parse_u16(text);
  return port ? *port : 443;
}

std::string domain_override(const char* value, std::string_view fallback) {
  // A set but empty value is kept as the domain; only an unset or non-UTF-8 one falls back.
  if (value != nullptr && valid_utf8(value)) return value;
  return std::string(fallback);
}

}  // namespace detail

namespace {

struct defaults {
  std::string domain;
  std::uint16_t port;
  std::string url;
};

const defaults& the_defaults() {
  // A function-local static: the environment is read once, on the first call of any of the three
  // accessors, and later changes are not seen.
  static const defaults d = [] {
    defaults out;
    out.domain = detail::domain_override(std::getenv("QUORVEX_DOMAIN"), QVX_DEFAULT_DOMAIN);
    out.port = detail::port_override(std::getenv("QUORVEX_PORT"));
    out.url = "https://" + out.domain + ":" + std::to_string(out.port);
    return out;
  }();
  return d;
}

}  // namespace

const std::string& default_domain() { return the_defaults().domain; }
std::uint16_t default_port() { return the_defaults().port; }
const std::string& default_server_url() { return the_defaults().url; }

result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  // rfind, so an IPv6 literal like "[::1]:8080" splits at its last colon into "[::1]" and 8080.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return qvx::error(std::string("missing semicolon"));
  auto port = detail::parse_u16(text.substr(colon + 1));
  if (!port) return port.error();
  return std::pair<std::string, std::uint16_t>(std::string(text.substr(0, colon)), *port);
}

asio::awaitable<result<tcp::endpoint>> resolve_address(std::string host_and_port) {
  const auto colon = host_and_port.rfind(':');
  // Unlike split_host_port, a missing colon or a bad port is reported as the same "invalid socket
  // address".
  if (colon == std::string::npos) co_return qvx::error(std::string("invalid socket address"));
  std::string host = host_and_port.substr(0, colon);
  auto port = detail::parse_u16(std::string_view(host_and_port).substr(colon + 1));
  if (!port) co_return qvx::error(std::string("invalid socket address"));
  // Brackets are stripped only after the port is split, so "[::1]:80" hands "::1" to make_address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto numeric = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::endpoint(numeric, *port);
  // The resolver would read an empty name as "this machine"; it names no host.
  if (host.empty()) co_return qvx::error(asio::error::make_error_code(asio::error::host_not_found));

  // A name: Asio runs getaddrinfo on its own resolver thread, never on ours.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // numeric_service keeps the port from being looked up as a service name; as_tuple returns the
  // error instead of throwing it.
  auto [err, results] = co_await resolver.async_resolve(
      host, std::to_string(*port), tcp::resolver::numeric_service,
      asio::as_tuple(asio::use_awaitable));
  if (err) co_return qvx::error(err);
  if (results.empty()) co_return qvx::error(std::string("Failed to lookup the host"));
  co_return results.begin()->endpoint();
}

asio::awaitable<result<std::uint16_t>> find_free_port() {
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Binding port 0 makes the kernel pick a free port; the acceptor closes when it leaves scope,
  // which releases the port.
  if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), 0), ec);
  if (ec) co_return qvx::error(ec);
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return qvx::error(ec);
  co_return local.port();
}

// Chosen by the compiler's architecture macros; an unlisted architecture stops the build.
std::string_view platform_name() noexcept {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__arm__)
  return "linux-arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#else
#error "unknown processor architecture: add its name here"
#endif
}

}  // namespace qvx
