#pragma once
// Connecting a data channel's local service by its address text.

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client::detail {

// Every address of "host:port" (brackets around an IPv6 host allowed); a numeric
// host without asking the resolver. Errors: the resolver's, or "could not resolve
// to any address".
boost::asio::awaitable<result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_local(std::string text);

// The loopback addresses (IPv4, then IPv6) when the host of "host:port" is
// "localhost" (any case, a trailing dot allowed); none otherwise.
std::optional<std::vector<boost::asio::ip::tcp::endpoint>> loopback_addresses(std::string_view text);

// Connects `sock` to each address of `text` in turn; the last failure is reported.
// "localhost" goes to the loopback addresses without asking the resolver. The
// connected socket is non-blocking: its reads and writes return would_block.
boost::asio::awaitable<result<void>> connect_local(boost::asio::ip::tcp::socket& sock, const std::string& text);

}  // namespace qvx::client::detail
