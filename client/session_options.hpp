#pragma once
// What a command hands to the session besides the configuration. Plugin setup reads
// it too, so it sits below both.

#include <optional>
#include <string>

namespace qvx::client {

// Copied into every hello.
struct session_options {
  struct credentials {
    std::string email;
    std::string password;
  };
  std::optional<credentials> login;  // both or neither
  bool gui = false;
  bool transient = false;
  bool secondary = false;
  bool is_service = false;
};

}  // namespace qvx::client
