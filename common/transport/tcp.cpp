// TCP and Unix-domain connects, socket tuning and connect time limits.

#include "common/transport/tcp.hpp"

#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/transport/proxy.hpp"
#include "common/transport/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <chrono>

namespace qvx {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Awaited operations return their error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Option failures are logged under the first target; the keepalive trace goes under the second.
constexpr std::string_view target_transport = "quorvex_common::transport";
constexpr std::string_view target_tcp = "quorvex_common::transport::tcp";

// Only 1 to 5 decimal digits are accepted, with nothing else around them and a value up to 65535;
// from_chars rejects a sign or a leading space. "443" gives 443, while "65536", "80a" and "" give
// nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Wraps an errno value as a system-category code, so it formats as the OS message.
error os_error(int err) { return error(boost::system::error_code(err, boost::system::system_category())); }

// A failed setsockopt returns errno at once; the option value is always passed as an int.
result<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return os_error(errno);
  return {};
}

}  // namespace

// ---- addresses and connects ---------------------------------------------------

bool reads_as_unix_path(std::string_view text) noexcept {
  return !text.empty() && (text.front() == '/' || text.front() == '.');
}

result<unix_tcp_addr> parse_unix_tcp_addr(std::string_view text) {
  // Path text is passed through unchanged; anything else must be a literal IP address and a port,
  // with no name resolution.
  if (reads_as_unix_path(text))
    return unix_tcp_addr{unix_tcp_addr::unix_path{std::string(text)}};
  const error bad("invalid socket address syntax");
  // Splitting at the last colon lets an IPv6 literal keep its own colons. For example,
  // "[::1]:8080" splits into "[::1]" and "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return bad;
  std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;
  asio::ip::address address;
  // Only a bracketed host is tried as IPv6. Any other host must be dotted IPv4, so a host name
  // fails here.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return bad;
  return unix_tcp_addr{asio::ip::tcp::endpoint(address, *port)};
}

// One generic stream socket carries either TCP or a Unix-domain connection, and the returned
// stream records which kind it is.
awaitable<result<unix_tcp_stream>> unix_tcp_connect(unix_tcp_addr addr) {
  auto executor = co_await asio::this_coro::executor;
  unix_tcp_stream::socket_type socket(executor);
  if (auto* tcp = std::get_if<asio::ip::tcp::endpoint>(&addr.addr)) {
    auto [ec] = co_await socket.async_connect(asio::generic::stream_protocol::endpoint(*tcp),
                                              use_tuple);
    if (ec) co_return error(ec);
    co_return unix_tcp_stream(std::move(socket), stream_kind::tcp);
  }
  const std::string& path = std::get<unix_tcp_addr::unix_path>(addr.addr).path;
  // A file path needs room for its terminating NUL, hence >=; an abstract name (leading NUL) is
  // measured without that first byte. With a 108-byte sun_path, a 107-byte file path passes and a
  // 108-byte one fails.
  constexpr std::size_t sun_len = sizeof(sockaddr_un{}.sun_path);
  if (!path.empty() && path.front() == '\0') {
    if (path.size() - 1 >= sun_len)
      co_return error("abstract socket name must be shorter than SUN_LEN");
  } else {
    if (path.size() >= sun_len) co_return error("path must be shorter than SUN_LEN");
    // Interior NULs are refused only in file paths; an abstract name may contain them.
    if (path.find('\0') != std::string::npos)
      co_return error("paths must not contain interior null bytes");
  }
  asio::local::stream_protocol::endpoint endpoint(path);
  auto [ec] = co_await socket.async_connect(asio::generic::stream_protocol::endpoint(endpoint),
                                            use_tuple);
  if (ec) co_return error(ec);
  co_return unix_tcp_stream(std::move(socket), stream_kind::unix_domain);
}

// ---- socket tuning ------------------------------------------------------------

socket_options default_socket_options() {
  // priority holds 0 rather than being empty, so tune_socket still sets SO_PRIORITY, to 0.
  socket_options opts;
  opts.keepalive = std::pair<std::uint64_t, std::uint64_t>{20, 8};
  opts.priority = 0;
  opts.low_latency = true;
  return opts;
}

result<void> set_socket_priority(int fd, std::uint8_t priority) {
  auto r = set_int_option(fd, SOL_SOCKET, SO_PRIORITY, priority);
  // The OS error is kept, with the failed option named on top of it.
  if (!r) return std::move(r.error()).context("Failed to set SO_PRIORITY");
  return {};
}

// Every failure here is logged and tuning goes on; no socket option ever makes the connect fail.
// Keepalive, SO_REUSEPORT and the low-latency options apply to TCP only, while priority applies to
// both kinds.
void tune_socket(int fd, stream_kind kind, const socket_options& opts) {
  if (kind == stream_kind::tcp) {
    if (opts.keepalive) {
      const auto [idle, interval] = *opts.keepalive;
      QVX_TRACE(target_tcp, "Set TCP keepalive {}s {}s", idle, interval);
      // Each keepalive step runs only when the one before it succeeded, so only the first failure
      // is logged.
      auto r = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
      if (r) r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle));
      if (r) r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval));
      if (!r) QVX_ERROR(target_transport, "Failed to set keepalive: {}", r.error().joined());
    }
    // SO_REUSEPORT is set on every TCP stream, whatever the options say.
    if (auto r = set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1); !r)
      QVX_ERROR(target_transport, "Set sock option failed: {}", r.error().joined());
    // An empty low_latency counts as off.
    if (opts.low_latency.value_or(false)) {
      const char* failed = nullptr;
      auto r = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      if (!r) {
        failed = "Failed to set TCP_NODELAY";
      } else if (r = set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1); !r) {
        failed = "Failed to set TCP_QUICKACK";
      }
      if (failed)
        QVX_ERROR(target_transport, "Failed to set low latency options: {}: {}", failed,
                  r.error().joined());
    }
  }
  // An empty priority leaves the socket as it is; any value, zero included, is applied.
  if (opts.priority) {
    if (auto r = set_socket_priority(fd, *opts.priority); !r)
      QVX_ERROR(target_transport, "Failed to set socket priority: {}", r.error().joined());
  }
}

void tune_socket(unix_tcp_stream& stream, const socket_options& opts) {
  tune_socket(stream.native_handle(), stream.kind(), opts);
}

// ---- time limits --------------------------------------------------------------

error timeout_error(std::string_view name, std::uint64_t seconds) {
  // For example, ("TCP connect", 10) gives "TCP connect timed out after 10 seconds".
  return error(fmt::format("{} timed out after {} seconds", name, seconds));
}

namespace detail {

// Returns true when op finished first and false when the timer expired first; the awaitable ||
// operator cancels whichever side has not finished.
awaitable<bool> run_with_timeout(std::uint64_t seconds, awaitable<void> op) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now().time_since_epoch();
  // room is the number of whole seconds left before a steady_clock time would overflow. A limit of
  // zero, or one at least that large, runs op with no timer, so the expiry time is never computed
  // past the clock's range.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::duration::max() - now);
  if (seconds == 0 || seconds >= static_cast<std::uint64_t>(room.count())) {
    co_await std::move(op);
    co_return true;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  auto which = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  // Index 0 of the variant from || is op's side.
  co_return which.index() == 0;
}

}  // namespace detail

// ---- the TCP step -------------------------------------------------------------

tcp_transport new_tcp_transport(const tcp_config& config) {
  // Every TCP transport starts from the default socket options; only the proxy and the connect
  // limit come from the configuration.
  return tcp_transport{default_socket_options(), config.proxy, config.connect_timeout_secs};
}

// Refuses empty text and any control byte, space, non-ASCII byte or listed URL delimiter. Colons
// and brackets still pass, so "host:80" and "[::1]:80" pass while "host:80/x" and "a b:1" fail,
// and no CR, LF or space can reach a proxy request or a Host header.
result<void> check_authority(std::string_view host_port) {
  bool ok = !host_port.empty();
  for (const char c : host_port) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::string_view("/?#\\@\"<>^`{|}").find(c) != std::string_view::npos)
      ok = false;
  }
  if (ok) return {};
  return error(fmt::format("invalid authority: {}", debug_str(host_port)))
      .context("Failed to create client request");
}

awaitable<result<unix_tcp_stream>> connect_via_proxy(const tcp_transport& transport,
                                                     const connect_target& target) {
  // The host text goes into a proxy's request and the WebSocket's Host header, and
  // may come from the server (a redirect): checked before any byte is sent. A path
  // that is connected as a Unix socket is no host name; the WebSocket step checks
  // the Host header it would make of it.
  const bool socket_path = !transport.proxy && !target.socket_addr && reads_as_unix_path(target.host_port);
  // Only a direct connect with no address given can be a Unix path; with a proxy, the text is
  // always checked as an authority.
  if (!socket_path) {
    if (auto ok = check_authority(target.host_port); !ok) co_return std::move(ok).error();
  }
  std::optional<unix_tcp_stream> stream;
  if (!transport.proxy) {
    unix_tcp_addr addr;
    // A socket_addr that is given is used as it stands; otherwise host_port must be a literal
    // address or a path.
    if (target.socket_addr) {
      addr = *target.socket_addr;
    } else {
      auto parsed = parse_unix_tcp_addr(target.host_port);
      if (!parsed) co_return std::move(parsed).error();
      addr = std::move(*parsed);
    }
    auto connected = co_await unix_tcp_connect(std::move(addr));
    if (!connected) co_return std::move(connected).error();
    stream.emplace(std::move(*connected));
  } else {
    const url& proxy = *transport.proxy;
    // The proxy URL must carry a host and a port. Its host is parsed as a literal address too, so
    // a proxy given by name fails in parse_unix_tcp_addr.
    if (proxy.host().empty()) co_return error("proxy url should have host field");
    if (!proxy.port()) co_return error("proxy url should have port field");
    auto proxy_addr = parse_unix_tcp_addr(fmt::format("{}:{}", proxy.host(), *proxy.port()));
    if (!proxy_addr) co_return std::move(proxy_addr).error();
    auto connected = co_await unix_tcp_connect(std::move(*proxy_addr));
    if (!connected) co_return std::move(connected).error();
    stream.emplace(std::move(*connected));

    std::optional<proxy_credentials> credentials;
    // Credentials are sent when either field is nonempty; both are percent-decoded from the URL
    // first.
    if (!proxy.username().empty() || !proxy.password().empty())
      credentials = proxy_credentials{percent_decode(proxy.username()),
                                      percent_decode(proxy.password())};
    result<void> handshake;
    // Only the exact schemes "socks5" and "http" are handled. On an unknown scheme the proxy
    // connection is already open, and it is destroyed when the error returns.
    if (proxy.scheme() == "socks5" || proxy.scheme() == "http") {
      // The destination host and port sent to the proxy come from splitting host_port.
      auto split = split_host_port(target.host_port);
      if (!split) co_return std::move(split).error();
      auto& [host, port] = *split;
      if (proxy.scheme() == "socks5")
        handshake = co_await socks5_handshake(*stream, std::move(host), port,
                                              std::move(credentials));
      else
        handshake = co_await http_connect_handshake(*stream, std::move(host), port,
                                                    std::move(credentials));
    } else {
      handshake = error("unknown proxy scheme");
    }
    if (!handshake) co_return std::move(handshake).error();
  }
  // Tuning runs after any proxy handshake; with a proxy, it applies to the connection to the
  // proxy.
  tune_socket(*stream, transport.socket_options);
  co_return std::move(*stream);
}

awaitable<result<unix_tcp_stream>> tcp_connect(const tcp_transport& transport,
                                               const connect_target& target) {
  // Named and moved in: GCC 12 frees a temporary built inside co_await's call twice.
  std::string name = "TCP connect";
  // The connect and any proxy handshake form one operation, handed to with_timeout with the
  // configured number of seconds.
  auto op = connect_via_proxy(transport, target);
  co_return co_await with_timeout(std::move(name), transport.connect_timeout_secs, std::move(op));
}

}  // namespace qvx
