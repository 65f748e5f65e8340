#pragma once
// The two proxy handshakes of the server connection, over an open stream to the
// proxy. Small layers of our own; no bytes are read past the proxy's reply.

#include "common/error.hpp"
#include "common/transport/unix_socket.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

struct proxy_credentials {
  std::string username;  // already percent-decoded
  std::string password;
};

// Longest reply header an HTTP proxy may send.
inline constexpr std::size_t max_proxy_reply_header = 4096;

// The exact CONNECT request for `host`:`port`.
std::string http_connect_request(std::string_view host, std::uint16_t port,
                                 const std::optional<proxy_credentials>& credentials);

// Checks a complete reply header (ending in "\r\n\r\n"): an HTTP/1.x response with at
// most 16 header lines and status 200 (any reason phrase).
result<void> check_http_connect_reply(std::string_view header);

// Sends the CONNECT request and reads the reply up to the end of its header, at most
// 4097 bytes. Errors: "The HTTP code is not equal 200: N", "The maximum response
// header length is exceeded: ...", "The end of file is reached", "HTTP parse error:
// ...", "IO Error: ...". Cancellation leaves the stream half-way; drop it.
boost::asio::awaitable<result<void>> http_connect_handshake(
    unix_tcp_stream& stream, std::string host, std::uint16_t port,
    std::optional<proxy_credentials> credentials);

// SOCKS5 CONNECT (RFC 1928, user/password RFC 1929) with the destination as a
// domain name (address type 3) whatever its form. Errors: "No acceptable methods",
// "Unsuccessful reply: ...", "SOCKS version is N when 5 is expected",
// "Invalid authentication status: N", "{what} length is more than 255 bytes", or
// the stream's error.
boost::asio::awaitable<result<void>> socks5_handshake(unix_tcp_stream& stream, std::string host,
                                                      std::uint16_t port,
                                                      std::optional<proxy_credentials> credentials);

}  // namespace qvx
