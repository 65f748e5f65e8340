#pragma once
// Small network helpers shared by the session, the transport and the plugins,
// and the default server address.

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qvx {

// QUORVEX_DOMAIN when set and valid UTF-8 (empty taken as is), else the build's
// default host. Read at the first call of any of the three, then fixed.
const std::string& default_domain();
// QUORVEX_PORT as a decimal number 0..65535 ("+" allowed), else 443.
std::uint16_t default_port();
// "https://<default_domain>:<default_port>".
const std::string& default_server_url();

// Resolves "host:port" to its first address, IPv4 or IPv6 alike. A numeric host is
// taken as it is; a name is looked up off the I/O threads. Errors: the resolver's
// own, or "Failed to lookup the host" for an empty answer. The system lookup cannot
// be interrupted: a cancelled caller sees the outcome once the lookup returns.
boost::asio::awaitable<result<boost::asio::ip::tcp::endpoint>> resolve_address(
    std::string host_and_port);

// A TCP port that was free a moment ago (bound on 0.0.0.0:0, then released).
// Never 0. Errors: those of open, bind or reading the local address.
boost::asio::awaitable<result<std::uint16_t>> find_free_port();

// Splits at the last ":"; the host keeps any brackets. Errors: "missing semicolon"
// without ":", or the number parser's error for the port.
result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);

// "linux-" and the processor architecture of the build ("linux-x86_64", ...).
std::string_view platform_name() noexcept;

namespace detail {
// The pieces of the defaults, apart from the environment, for tests.
std::uint16_t port_override(const char* value) noexcept;  // 443 unless a valid port
std::string domain_override(const char* value, std::string_view fallback);
// A decimal u16 with an optional "+"; errors as the standard number parser words them.
result<std::uint16_t> parse_u16(std::string_view text);
}  // namespace detail

}  // namespace qvx
