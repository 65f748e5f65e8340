#pragma once
// Conversions between the protocol's socket addresses and network endpoints, and
// the text form of a UDP peer in log lines.

#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/ip/udp.hpp>

#include <string>

namespace qvx::client {

// v4: the first octet is the number's most significant byte; ports keep their low
// 16 bits. v6: exactly 16 address bytes ("Invalid IPv6 address length: expected 16
// bytes, got N"), flow information and scope id as they are. Neither: "Missing
// socket address".
result<boost::asio::ip::udp::endpoint> socket_addr_from_message(const proto::socket_addr& msg);

proto::socket_addr socket_addr_to_message(const boost::asio::ip::udp::endpoint& ep);

// "1.2.3.4:5", or "[::1]:5" for IPv6.
std::string peer_text(const boost::asio::ip::udp::endpoint& ep);

}  // namespace qvx::client
