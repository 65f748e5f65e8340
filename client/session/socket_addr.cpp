#include "client/session/socket_addr.hpp"

#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qvx::client {

namespace ip = boost::asio::ip;

result<ip::udp::endpoint> socket_addr_from_message(const proto::socket_addr& msg) {
  if (const auto* v4 = std::get_if<proto::socket_addr_v4>(&msg.addr)) {
    return ip::udp::endpoint(ip::address_v4(v4->ip), static_cast<std::uint16_t>(v4->port & 0xffffu));
  }
  if (const auto* v6 = std::get_if<proto::socket_addr_v6>(&msg.addr)) {
    if (v6->ip.size() != 16)
      return error(fmt::format("Invalid IPv6 address length: expected 16 bytes, got {}", v6->ip.size()));
    ip::address_v6::bytes_type b;
    std::copy(v6->ip.begin(), v6->ip.end(), b.begin());
    ip::udp::endpoint ep(ip::address_v6(b, v6->scope_id), static_cast<std::uint16_t>(v6->port & 0xffffu));
    // The endpoint type has no setter for the flow label; it lives in the raw address.
    auto* raw = reinterpret_cast<sockaddr_in6*>(ep.data());
    raw->sin6_flowinfo = htonl(v6->flowinfo);
    return ep;
  }
  return error("Missing socket address");
}

proto::socket_addr socket_addr_to_message(const ip::udp::endpoint& ep) {
  proto::socket_addr out;
  const auto a = ep.address();
  if (a.is_v4()) {
    out.addr = proto::socket_addr_v4{a.to_v4().to_uint(), ep.port()};
  } else {
    const auto v6 = a.to_v6();
    const auto b = v6.to_bytes();
    const auto* raw = reinterpret_cast<const sockaddr_in6*>(ep.data());
    out.addr = proto::socket_addr_v6{proto::bytes(b.begin(), b.end()), ep.port(), ntohl(raw->sin6_flowinfo),
                                     static_cast<std::uint32_t>(v6.scope_id())};
  }
  return out;
}

std::string peer_text(const ip::udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return fmt::format("{}:{}", a.to_string(), ep.port());
  return fmt::format("[{}]:{}", a.to_string(), ep.port());
}

}  // namespace qvx::client
