#pragma once
// The byte stream under every server connection: TCP directly, through an HTTP
// CONNECT or SOCKS5 proxy, or a Unix-domain socket, tuned with the socket options.

#include "common/error.hpp"
#include "common/transport/transport_config.hpp"
#include "common/transport/unix_socket.hpp"
#include "common/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvx {

struct socket_options {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> keepalive;  // idle, interval (s)
  std::optional<std::uint8_t> priority;                              // SO_PRIORITY
  std::optional<bool> low_latency;  // TCP_NODELAY + TCP_QUICKACK
  bool operator==(const socket_options&) const = default;
};

// The one set of options every server socket gets.
socket_options default_socket_options();

// Applies `opts` to a connected stream; never fails: each failure is one ERROR line.
// On a Unix-domain stream only the priority applies.
void tune_socket(unix_tcp_stream& stream, const socket_options& opts);
void tune_socket(int fd, stream_kind kind, const socket_options& opts);

// Sets SO_PRIORITY; error "Failed to set SO_PRIORITY" with the system's cause.
result<void> set_socket_priority(int fd, std::uint8_t priority);

struct tcp_transport {
  qvx::socket_options socket_options;
  std::optional<url> proxy;
  std::uint64_t connect_timeout_secs = 30;
};

tcp_transport new_tcp_transport(const tcp_config& config);

// The server of one connection attempt.
struct connect_target {
  std::string host_port;                     // "host:port", IPv6 literal in brackets
  std::optional<unix_tcp_addr> socket_addr;  // resolved address; absent: parse host_port
};

// Checks that `host_port` can stand in a request line and a Host header as it is:
// not empty, no control character, space, non-ASCII byte or URL delimiter. Error:
// "Failed to create client request: invalid authority: \"...\"" (quoted, escaped).
result<void> check_authority(std::string_view host_port);

// Opens the tuned stream to the target (through the proxy when there is one) within
// the transport's connect limit ("TCP connect timed out after N seconds"). The
// target's host_port passes check_authority before any socket is opened, unless it
// is a path connected as a Unix socket (no proxy, no socket_addr). Errors of
// the proxy exchange carry their own texts; cancellation closes every socket opened.
boost::asio::awaitable<result<unix_tcp_stream>> tcp_connect(const tcp_transport& transport,
                                                            const connect_target& target);
// The body of tcp_connect, without the time limit.
boost::asio::awaitable<result<unix_tcp_stream>> connect_via_proxy(const tcp_transport& transport,
                                                                  const connect_target& target);

}  // namespace qvx
