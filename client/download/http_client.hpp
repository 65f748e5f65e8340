#pragma once
// The HTTP client of downloads and of the bug report: libcurl with the agent's
// trust settings. Transfers run on the blocking pool (client/blocking.hpp).

#include "client/config.hpp"
#include "common/error.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace qvx::client {

inline constexpr std::string_view shell_log_target = "quorvex_client::shell";

struct curl_lib;

// Every transfer ends with an error instead of hanging on a silent or trickling
// peer: no connection (TCP, proxy, TLS) within `connect`, or less than 1 byte/s
// over `stall`.
struct http_limits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::seconds stall{60};
};

class http_client {
 public:
  http_client(const curl_lib& curl, bool verify, std::shared_ptr<const std::string> ca_pem, http_limits limits = {})
      : curl_(&curl), verify_(verify), ca_pem_(std::move(ca_pem)), limits_(limits) {}

  const curl_lib& curl() const noexcept { return *curl_; }
  const http_limits& limits() const noexcept { return limits_; }

  // Whether server certificates are checked (the configuration's switch).
  bool verifies() const noexcept { return verify_; }
  // Extra roots in PEM form, system roots included (libcurl takes a blob in place of
  // its bundle, never beside it); null: libcurl's own system bundle.
  const std::shared_ptr<const std::string>& ca_pem() const noexcept { return ca_pem_; }

  // Applies the trust settings, the limits and the common defaults (redirects, no
  // signals) to a libcurl easy handle. `force_verify` turns verification on whatever the switch
  // says, for downloads of programs; it also keeps redirects on HTTPS.
  // False when libcurl refuses one of the settings.
  bool configure(void* curl_easy, bool force_verify = false) const;

  // The cause to report for a failed transfer: the limit that ended it, in words,
  // or libcurl's own text.
  std::string failure_text(void* curl_easy, int curl_code, const char* errbuf) const;

 private:
  const curl_lib* curl_;
  bool verify_ = true;
  std::shared_ptr<const std::string> ca_pem_;
  http_limits limits_;
};

// Builds the client from the configuration: the system roots, plus the TLS
// settings' root store when a `tls` table exists, and the verification switch.
// Errors: "Failed to load libcurl.so.4"; "Failed to load client config"
// (root store, with its cause); a context saying the default client could not be
// built.
result<http_client> create_http_client(const shared_config& config, http_limits limits = {});

// The standard reason phrase of an HTTP status ("Not Found"); empty when unknown.
std::string_view http_reason_phrase(long status) noexcept;
// "404 Not Found", or the bare number for a status without a standard phrase.
std::string http_status_text(long status);


}  // namespace qvx::client
