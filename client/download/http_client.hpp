#pragma once
// The HTTP client of downloads and of the bug report: libcurl with the agent's
// trust settings. Transfers run on the blocking pool (client/blocking.hpp).

#include "client/config.hpp"
#include "common/error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace qvx::client {

inline constexpr std::string_view shell_log_target = "quorvex_client::shell";

class http_client {
 public:
  http_client(bool verify, std::shared_ptr<const std::string> ca_pem)
      : verify_(verify), ca_pem_(std::move(ca_pem)) {}

  // Whether server certificates are checked (the configuration's switch).
  bool verifies() const noexcept { return verify_; }
  // Extra roots in PEM form, system roots included (libcurl takes a blob in place of
  // its bundle, never beside it); null: libcurl's own system bundle.
  const std::shared_ptr<const std::string>& ca_pem() const noexcept { return ca_pem_; }

  // Applies the trust settings and the common defaults (redirects, no signals) to a
  // libcurl easy handle. `force_verify` turns verification on whatever the switch
  // says, for downloads of programs; it also keeps redirects on HTTPS.
  // False when libcurl refuses one of the settings.
  bool configure(void* curl_easy, bool force_verify = false) const;

 private:
  bool verify_ = true;
  std::shared_ptr<const std::string> ca_pem_;
};

// Builds the client from the configuration: the system roots, plus the TLS
// settings' root store when a `tls` table exists, and the verification switch.
// Errors: "Failed to load client config" (root store, with its cause); a context
// saying the default client could not be built.
result<http_client> create_http_client(const shared_config& config);

// The standard reason phrase of an HTTP status ("Not Found"); empty when unknown.
std::string_view http_reason_phrase(long status) noexcept;
// "404 Not Found", or the bare number for a status without a standard phrase.
std::string http_status_text(long status);

// `url` with the password of its user-info replaced by "MASKED", for logs and error
// texts; anything else is kept as it is, also when the text is not a valid URL.
std::string redact_url_password(std::string_view url);

// Starts libcurl once per process (thread-safe).
void ensure_curl_initialized();

}  // namespace qvx::client
