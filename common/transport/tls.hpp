#pragma once
// The TLS client of the server connection: settings built once per client task,
// the combined root store, and the handshake over the TCP step.

#include "common/error.hpp"
#include "common/transport/tcp.hpp"
#include "common/transport/transport_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qvx {

using der_certificate = std::vector<unsigned char>;

// The compiled-in PEM text ("static root").
std::string_view static_root_pem();

// PEM text to the DER bodies of its CERTIFICATE sections, in order; other sections
// are skipped. A section without an end line, with bad Base64 or over 10 MB fails.
result<std::vector<der_certificate>> read_pem_certificates(std::string_view pem);

// Logs the certificate under `label` and says whether to keep it: certificates with
// a signature algorithm outside the known table are dropped, unparseable ones kept.
std::optional<der_certificate> trust_anchor_from_certificate(std::span<const unsigned char> der,
                                                             std::string_view label);

// Roots from `trusted_root`, then the compiled-in ones, then the system's.
result<std::vector<der_certificate>> build_root_store(const tls_config& config);

// The TLS library starts without the texts of its errors (hundreds of KiB an idle
// agent never reads); whoever is about to show one of its errors calls this first.
void load_tls_error_texts();

// TLS client settings shared by every handshake of one transport (opaque).
class tls_connector {
 public:
  struct impl;
  explicit tls_connector(std::unique_ptr<impl> p);
  ~tls_connector();
  // How many roots the store took; whether the server's certificate is checked.
  std::size_t root_count() const noexcept;
  bool verifies() const noexcept;
  impl& get() const noexcept { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

// Builds the settings: TLS 1.2 and 1.3, the roots of build_root_store, no client
// certificate, and no verification at all when the switch says so.
result<std::shared_ptr<const tls_connector>> make_tls_connector(const tls_config& config);

struct tls_transport {
  tcp_transport tcp;
  tls_config config;
  std::shared_ptr<const tls_connector> connector;
};

// A TLS stream over a unix_tcp_stream (opaque; owns the stream). Closes when destroyed.
class tls_stream {
 public:
  struct impl;
  explicit tls_stream(std::unique_ptr<impl> p);
  tls_stream(tls_stream&&) noexcept;
  tls_stream& operator=(tls_stream&&) noexcept;
  ~tls_stream();
  impl& get() noexcept { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

// The server name for a connection: `hostname` when set, else the host of
// `host_port`. "invalid dns name" unless it is a DNS name or a bare IP literal.
result<std::string> tls_server_name(const tls_config& config, std::string_view host_port);

// TCP connect, then the TLS handshake verifying the server name, all within the
// connect limit ("TLS handshake timed out after N seconds"). A server that closes
// during the handshake gives "tls handshake eof". Cancellation closes the socket.
boost::asio::awaitable<result<tls_stream>> tls_connect(const tls_transport& transport,
                                                       const connect_target& target);
boost::asio::awaitable<result<tls_stream>> tls_handshake(const tls_transport& transport,
                                                         const connect_target& target);

}  // namespace qvx
