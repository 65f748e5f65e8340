#pragma once
// The round-trip test through the tunnel: echo servers published as tcp endpoints,
// measured from outside through the server.

#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace qvx::client {

// Measures through the acknowledged echo endpoint; the text to print (the
// "error-measurement" text when nothing could be measured), or an error when the
// endpoint's public address cannot be reached.
boost::asio::awaitable<result<std::string>> run_ping_test(proto::server_endpoint endpoint, bool bare);

// "12.3µs"-style text of a round-trip time.
std::string format_nanos(std::uint64_t nanos);

}  // namespace qvx::client
