/*
 * Builds the one-line, URL-like texts of client and server endpoints. The server text reuses the
 * client text and also the client's userinfo and local path. Userinfo percent-encodes the user
 * name and shows only whether a password is set.
 */
#include "common/protocol/text_forms.hpp"

#include "common/protocol/words.hpp"

namespace qvx::proto {

std::string percent_encode_userinfo(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Reserving the input size is only a lower bound: each escaped byte takes three characters.
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      // The high nibble picks the first hex digit and the low nibble the second, so a space (0x20)
      // becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string endpoint_userinfo(const client_endpoint& endpoint) {
  std::string out;
  if (endpoint.username && !endpoint.username->empty()) {
    out += percent_encode_userinfo(*endpoint.username);
  }
  // Only the presence of a non-empty password shows, never its text. A password without a user
  // name gives ":MASKED@".
  if (endpoint.password && !endpoint.password->empty()) out += ":MASKED";
  if (!out.empty()) out += '@';
  return out;
}

std::string display_client_endpoint(const client_endpoint& endpoint) {
  std::string out;
  if (endpoint.description && !endpoint.description->empty()) {
    out += '[';
    out += *endpoint.description;
    out += "] ";
  }
  out += display_protocol(endpoint.local_proto);
  out += "://";
  out += endpoint_userinfo(endpoint);
  out += endpoint.local_addr;
  // These three protocols show the address alone; local_path is skipped along with the port.
  switch (endpoint.local_proto) {
    case protocol::one_c:
    case protocol::minecraft:
    case protocol::webdav:
      break;
    default:
      out += ':';
      out += std::to_string(endpoint.local_port);
      out += endpoint.local_path;
  }
  return out;
}

std::string display_server_endpoint(const server_endpoint& endpoint) {
  std::string out;
  if (endpoint.client) {
    out = display_client_endpoint(*endpoint.client);
    out += " -> ";
  }
  // An error replaces the whole remote part, but the client text and " -> " are still kept in
  // front of it.
  if (!endpoint.error.empty()) {
    out += endpoint.error;
    return out;
  }
  out += display_protocol(endpoint.remote_proto);
  out += "://";
  // The remote side borrows the client's credentials and path. Without a client, neither appears.
  if (endpoint.client) out += endpoint_userinfo(*endpoint.client);
  out += endpoint.remote_addr;
  out += ':';
  out += std::to_string(endpoint.remote_port);
  if (endpoint.client) out += endpoint.client->local_path;
  return out;
}

}  // namespace qvx::proto
