#pragma once
// The session's record of one running plugin endpoint.

#include "client/session/client_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qvx::client {

struct endpoint_handle {
  std::string guid;
  proto::bytes config_bytes;
};

// The local port of the endpoint's running server, once it listens.
std::optional<std::uint16_t> local_server_port(const endpoint_handle& handle);

}  // namespace qvx::client
