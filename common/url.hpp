#pragma once
// Absolute URLs as the WHATWG URL standard parses and serializes them (default
// ports dropped, "/" path for special schemes, lower-case host), on Boost.URL.
// Used for the server address, the proxy and publish targets.

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

class url {
 public:
  url() = default;
  // Parses an absolute URL; the error text names what is wrong ("relative URL
  // without a base", "invalid port number", ...).
  static result<url> parse(std::string_view text);

  // The serialization ("https://example.net/").
  const std::string& href() const noexcept { return href_; }
  std::string_view scheme() const noexcept;    // without ":"
  std::string_view username() const noexcept;  // as in the URL, percent-encoded
  std::string_view password() const noexcept;  // as in the URL, percent-encoded
  std::string_view host() const noexcept;      // IPv6 in brackets; empty when none
  std::optional<std::uint16_t> port() const noexcept;  // explicit, non-default port
  std::optional<std::uint16_t> port_or_known_default() const noexcept;
  std::string_view path() const noexcept;
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;

  friend bool operator==(const url& a, const url& b) noexcept { return a.href_ == b.href_; }

 private:
  std::string href_;
  // Offsets into href_ of each component, filled by parse().
  struct span { std::uint32_t pos = 0, len = 0; bool present = false; };
  span scheme_, username_, password_, host_, path_, query_, fragment_;
  std::optional<std::uint16_t> port_;
};

// The debug form: "Url { scheme: "https", username: "", password: None, host:
// Some("h"), port: None, path: "/", query: None, fragment: None }", with a
// password shown as MASKED; so is the path (and query and fragment) of a URL
// without a host that holds "@", for the reason given at mask_url_secrets.
std::string debug_url(const url& u);

struct masked_url_text {
  std::string text;
  bool masked = false;  // something was replaced
};

// A URL or proxy text as it may appear in a log line, an error text or a stored
// file. The password of a URL with a host is replaced by `mask` (the URL comes out
// in its serialization; "http:/u:pw@h" and "http:\\u:pw@h" are such URLs). A text
// that holds "@" but is not a URL with a host ("alice:pw@proxy:3128",
// "socks5:alice:pw@proxy:1080", text that does not parse) is replaced whole:
// libcurl and proxies read credentials into such forms, and which part is the
// password cannot be told. Anything else is kept as it is.
masked_url_text mask_url_secrets(std::string_view text, std::string_view mask = "MASKED");

// Decodes %XX escapes; other bytes, and a malformed escape, are kept as they are.
std::string percent_decode(std::string_view text);

}  // namespace qvx
