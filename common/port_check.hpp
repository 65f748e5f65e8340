#pragma once
// Whether a local TCP port is in use, by trying to bind it.

#include "common/error.hpp"

#include <cstdint>
#include <string_view>

namespace qvx {

// True when `port` on the local `address` (IPv4 or IPv6 text) is taken: the bind
// fails with "address in use" or with a permission error (a privileged port counts
// as taken, since something may serve it). No address-reuse option is set, so a
// listener on the wildcard address counts too. Errors: "Invalid bind address: {address}"
// with the parse error as cause; the socket's own error; "Failed to check TCP port"
// for any other bind failure.
result<bool> check_tcp_port(std::string_view address, std::uint16_t port);

}  // namespace qvx
