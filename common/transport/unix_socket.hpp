#pragma once
// Addresses and connected streams that are either TCP or Unix-domain, so that
// the server (or a local test peer) can sit behind either.

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace qvx {

// `tcp`: an IPv4/IPv6 socket address. `unix_path`: the path of a Unix-domain
// stream socket as raw bytes; a first byte NUL names an abstract socket.
struct unix_tcp_addr {
  struct unix_path {
    std::string path;
    bool operator==(const unix_path&) const = default;
  };
  std::variant<boost::asio::ip::tcp::endpoint, unix_path> addr;

  bool is_unix() const noexcept { return addr.index() == 1; }
  bool operator==(const unix_tcp_addr&) const = default;
};

// "/..." or "./..." (anything starting with '/' or '.') is a Unix path; otherwise an
// IPv4 "a.b.c.d:port" or IPv6 "[addr]:port" literal. Host names are refused with
// "invalid socket address syntax": callers resolve them first.
result<unix_tcp_addr> parse_unix_tcp_addr(std::string_view text);
// Whether parse_unix_tcp_addr reads `text` as a Unix path.
bool reads_as_unix_path(std::string_view text) noexcept;

enum class stream_kind { tcp, unix_domain };

// A connected stream of either kind. Both kinds share one socket type, so the
// layers above (TLS, WebSocket) are instantiated once. Closes when destroyed.
class unix_tcp_stream {
 public:
  using socket_type = boost::asio::generic::stream_protocol::socket;

  unix_tcp_stream(socket_type socket, stream_kind kind)
      : socket_(std::move(socket)), kind_(kind) {}

  stream_kind kind() const noexcept { return kind_; }
  socket_type& socket() noexcept { return socket_; }
  int native_handle() noexcept { return socket_.native_handle(); }

 private:
  socket_type socket_;
  stream_kind kind_;
};

// Connects to `addr` on the current coroutine's executor. Errors: the system's
// connect error, or for Unix paths "path must be shorter than SUN_LEN",
// "abstract socket name must be shorter than SUN_LEN", "paths must not contain
// interior null bytes". Cancellation closes the half-open socket.
boost::asio::awaitable<result<unix_tcp_stream>> unix_tcp_connect(unix_tcp_addr addr);

}  // namespace qvx
