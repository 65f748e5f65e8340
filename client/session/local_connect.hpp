#pragma once
// Connecting a data channel's local service by its address text.

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace qvx::client::detail {

// Every address of "host:port" (brackets around an IPv6 host allowed); a numeric
// host without asking the resolver. Errors: the resolver's, or "could not resolve
// to any address".
boost::asio::awaitable<result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_local(std::string text);

// Connects `sock` to each address of `text` in turn; the last failure is reported.
boost::asio::awaitable<result<void>> connect_local(boost::asio::ip::tcp::socket& sock, const std::string& text);

}  // namespace qvx::client::detail
