#pragma once
// One-line, URL-like texts of endpoints for the console and the logs. A password
// never appears in them: "MASKED" stands in its place.

#include "common/protocol/messages.hpp"

#include <string>
#include <string_view>

namespace qvx::proto {

// Keeps ASCII letters, digits and "-._~"; every other byte becomes "%XX" (upper case).
std::string percent_encode_userinfo(std::string_view text);

// "user@", "user:MASKED@", ":MASKED@" or "" (user name percent-encoded).
std::string endpoint_userinfo(const client_endpoint& endpoint);

// "[description] proto://userinfo addr:port path"; for 1c, minecraft and webdav,
// whose address is a name or a path, without port and path.
std::string display_client_endpoint(const client_endpoint& endpoint);

// The client's text, " -> ", then either the error or the remote address (always
// with its port). Without a client, only the remote part (or the error) is shown.
std::string display_server_endpoint(const server_endpoint& endpoint);

}  // namespace qvx::proto
