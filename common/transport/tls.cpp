// TLS client settings, the root store and the handshake, on OpenSSL 3.

#include "common/transport/detail/tls_stream_impl.hpp"

#include "common/log.hpp"
#include "common/net.hpp"
#include "common/transport/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace qvx {

namespace detail {
extern const char static_root_pem_data[];
extern const std::size_t static_root_pem_size;
}  // namespace detail

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view target_tls = "quorvex_common::transport::tls";
constexpr std::size_t max_pem_section = 10 * 1024 * 1024;

struct x509_deleter { void operator()(X509* x) const { X509_free(x); } };
using x509_ptr = std::unique_ptr<X509, x509_deleter>;
struct bio_deleter { void operator()(BIO* b) const { BIO_free(b); } };

x509_ptr parse_der(std::span<const unsigned char> der) {
  const unsigned char* p = der.data();
  x509_ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();  // trailing bytes: not one certificate
  return cert;
}

std::string name_text(const X509_NAME* name) {
  std::unique_ptr<BIO, bio_deleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard Base64 with padding; whitespace between characters is allowed.
std::optional<der_certificate> base64_decode(std::string_view text) {
  der_certificate out;
  out.reserve(text.size() / 4 * 3);  // the roots are kept in this form: no slack
  std::uint32_t acc = 0;
  int bits = 0, pad = 0;
  std::size_t chars = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    ++chars;
    if (c == '=') { ++pad; continue; }
    if (pad) return std::nullopt;  // data after padding
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  if (chars % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

struct pem_read {
  std::vector<der_certificate> certs;
  std::optional<error> failure;  // what stopped the reading, if anything
};

pem_read read_pem(std::string_view pem) {
  pem_read out;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    const auto begin = pem.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    const auto label_end = pem.find("-----", begin + 11);
    const auto line_end = pem.find('\n', begin);
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos && label_end > line_end)) {
      pos = begin + 11;
      continue;
    }
    const std::string_view label = pem.substr(begin + 11, label_end - begin - 11);
    const std::string end_marker = fmt::format("-----END {}-----", label);
    const std::size_t body_start = label_end + 5;
    const auto end = pem.find(end_marker, body_start);
    if (end == std::string_view::npos) {
      out.failure = error(fmt::format("section end \"{}\" missing", end_marker));
      return out;
    }
    pos = end + end_marker.size();
    const std::string_view body = pem.substr(body_start, end - body_start);
    if (body.size() > max_pem_section) {
      out.failure = error(fmt::format("section \"{}\" is longer than 10 MB", label));
      return out;
    }
    if (label != "CERTIFICATE") continue;
    auto der = base64_decode(body);
    if (!der) {
      out.failure = error("base64 decode error in a CERTIFICATE section");
      return out;
    }
    out.certs.push_back(std::move(*der));
  }
  return out;
}

void gather(std::vector<der_certificate>& into, const std::vector<der_certificate>& certs,
            std::string_view label) {
  for (const auto& der : certs)
    if (auto kept = trust_anchor_from_certificate(der, label)) into.push_back(std::move(*kept));
}

// The system's roots as OpenSSL's default file holds them (SSL_CERT_FILE overrides).
std::vector<der_certificate> native_roots() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::string path = env && *env ? env : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_pem(text).certs;  // a bad section ends the list; what came before counts
}

// The roots stay in their DER form until a verification asks for an issuer by
// name; then the few with that subject are parsed into the store. A parsed
// certificate costs several times its encoding, and a connection needs one or
// two of the system's ~150 roots: parsing them all up front held most of an idle
// TLS agent's heap.
struct root_shelf {
  struct root {
    unsigned long subject_hash;
    der_certificate der;
    bool stocked = false;  // under mutex
  };
  std::vector<root> roots;
  std::mutex mutex;

  // Hangs this shelf on `store`, which frees it with itself, and routes the
  // store's issuer lookups through it.
  bool place_on(X509_STORE* store) {
    const int idx = index();
    if (idx < 0 || X509_STORE_set_ex_data(store, idx, this) != 1) return false;
    X509_STORE_set_get_issuer(store, get_issuer);
    X509_STORE_set_lookup_certs(store, lookup_certs);
    return true;
  }

 private:
  static int index() {
    static const int idx = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509_STORE, 0, nullptr, nullptr, nullptr,
                                                   [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                     delete static_cast<root_shelf*>(ptr);
                                                   });
    return idx;
  }

  // Puts every root whose subject is `name` into the store, once.
  void stock(X509_STORE* store, const X509_NAME* name) {
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
    if (hashed != 1) return;
    // A verification is under way: what goes wrong here must not stay in the
    // thread's error queue, where the handshake would take it for its own failure.
    ERR_set_mark();
    std::lock_guard lock(mutex);
    for (auto& r : roots) {
      if (r.stocked || r.subject_hash != hash) continue;
      auto cert = parse_der(r.der);
      if (!cert || X509_NAME_cmp(X509_get_subject_name(cert.get()), name) != 0) continue;
      X509_STORE_add_cert(store, cert.get());
      r.stocked = true;
    }
    ERR_pop_to_mark();
  }

  static root_shelf* of(X509_STORE_CTX* ctx) {
    X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
    return store ? static_cast<root_shelf*>(X509_STORE_get_ex_data(store, index())) : nullptr;
  }

  // The library's own lookups, run once the store holds the roots they may find.
  static int get_issuer(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
    if (auto* shelf = of(ctx)) shelf->stock(X509_STORE_CTX_get0_store(ctx), X509_get_issuer_name(x));
    return X509_STORE_CTX_get1_issuer(issuer, ctx, x);
  }
  static STACK_OF(X509)* lookup_certs(X509_STORE_CTX* ctx, const X509_NAME* name) {
    if (auto* shelf = of(ctx)) shelf->stock(X509_STORE_CTX_get0_store(ctx), name);
    return X509_STORE_CTX_get1_certs(ctx, name);
  }
};

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::size_t start = 0;
  std::string_view last;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const auto label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    start = dot + 1;
  }
  // A name whose last label is all digits would read as an address.
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

bool is_ip_literal(std::string_view name) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(name), ec);
  return !ec && name.find('%') == std::string_view::npos;
}

// The library's first initialisation decides, once for the process, whether its
// error texts are loaded up front; they are not (load_tls_error_texts). The system
// configuration is still read, so its policy applies.
void start_openssl() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

}  // namespace

// The per-library loaders are the one way to load the texts after the library was
// told not to at its start; they are deprecated only in favour of that start.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void load_tls_error_texts() {
  static std::once_flag once;
  std::call_once(once, [] {
    start_openssl();
    ERR_load_ERR_strings();
    ERR_load_SSL_strings();
    ERR_load_X509_strings();
    ERR_load_X509V3_strings();
    ERR_load_ASN1_strings();
    ERR_load_EVP_strings();
    ERR_load_PEM_strings();
    ERR_load_BIO_strings();
    ERR_load_BUF_strings();
    ERR_load_CRYPTO_strings();
    ERR_load_BN_strings();
    ERR_load_EC_strings();
    ERR_load_RSA_strings();
    ERR_load_OBJ_strings();
    ERR_load_RAND_strings();
    ERR_load_CONF_strings();
  });
}
#pragma GCC diagnostic pop

std::string_view static_root_pem() {
  return {detail::static_root_pem_data, detail::static_root_pem_size};
}

result<std::vector<der_certificate>> read_pem_certificates(std::string_view pem) {
  auto r = read_pem(pem);
  if (r.failure) return std::move(*r.failure);
  return std::move(r.certs);
}

std::optional<der_certificate> trust_anchor_from_certificate(std::span<const unsigned char> der,
                                                             std::string_view label) {
  struct known { std::string_view oid, name; };
  static constexpr std::array<known, 9> table{{
      {"1.2.840.113549.1.1.11", "SHA256withRSA"}, {"1.2.840.113549.1.1.5", "SHA1withRSA"},
      {"1.2.840.113549.1.1.1", "RSA"},            {"1.2.840.10045.4.3.2", "SHA256withECDSA"},
      {"1.2.840.10045.4.3.3", "SHA384withECDSA"}, {"1.2.840.10045.4.3.4", "SHA512withECDSA"},
      {"1.2.840.10045.2.1", "ECDSA"},             {"1.2.840.113549.1.1.12", "SHA384withRSA"},
      {"1.2.840.113549.1.1.13", "SHA512withRSA"},
  }};
  const auto cert = parse_der(der);
  if (!cert) {
    QVX_INFO(target_tls, "Adding {} certificate: {} bytes", label, der.size());
    return der_certificate(der.begin(), der.end());
  }
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert.get());
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  std::array<char, 128> oid{};
  const int len = obj ? OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), obj, 1) : 0;
  const std::string_view oid_text(oid.data(), len > 0 ? static_cast<std::size_t>(len) : 0);
  for (const auto& k : table) {
    if (k.oid == oid_text) {
      QVX_TRACE(target_tls, "Adding {} certificate - Subject: {}, Issuer: {}, Algorithm: {}",
                label, name_text(X509_get_subject_name(cert.get())),
                name_text(X509_get_issuer_name(cert.get())), k.name);
      return der_certificate(der.begin(), der.end());
    }
  }
  QVX_TRACE(target_tls,
            "Skipping {} certificate with unknown algorithm - Subject: {}, Issuer: {}, OID: {}",
            label, name_text(X509_get_subject_name(cert.get())),
            name_text(X509_get_issuer_name(cert.get())), oid_text);
  return std::nullopt;
}

result<std::vector<der_certificate>> build_root_store(const tls_config& config) {
  start_openssl();
  std::vector<der_certificate> roots;
  if (config.trusted_root) {
    std::ifstream in(*config.trusted_root, std::ios::binary);
    if (!in)
      return error("Failed to open trusted root file",
                   boost::system::error_code(errno, boost::system::system_category()));
    std::string text;
    std::array<char, 8192> buf{};
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0)
      text.append(buf.data(), static_cast<std::size_t>(in.gcount()));
    if (in.bad())
      return error("Failed to parse trusted root cert",
                   boost::system::error_code(EIO, boost::system::system_category()));
    auto certs = read_pem_certificates(text);
    if (!certs) return std::move(certs.error()).context("Failed to parse trusted root cert");
    gather(roots, *certs, "trusted root");
  }
  auto statics = read_pem_certificates(static_root_pem());
  if (!statics) return std::move(statics.error()).context("Failed to parse static root cert");
  gather(roots, *statics, "static root");
  gather(roots, native_roots(), "native");
  return roots;
}

// ---- connector ----------------------------------------------------------------

tls_connector::tls_connector(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
tls_connector::~tls_connector() = default;
std::size_t tls_connector::root_count() const noexcept { return impl_->roots; }
bool tls_connector::verifies() const noexcept { return impl_->verify; }

namespace {

// The TLS 1.3 suites the system allows, AES-128-GCM first when it is one of them:
// as strong a choice as servers expect of a client, and cheaper per byte than
// AES-256 (the server still picks).
void prefer_aes128(SSL_CTX* ctx) {
  constexpr std::string_view preferred = "TLS_AES_128_GCM_SHA256";
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  std::string rest;
  bool allowed = false;
  for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const std::string_view name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    if (!name.starts_with("TLS_")) continue;  // a TLS 1.2 suite, named the library's way
    if (name == preferred) {
      allowed = true;
    } else {
      rest += ':';
      rest += name;
    }
  }
  if (!allowed) return;
  if (SSL_CTX_set_ciphersuites(ctx, (std::string(preferred) + rest).c_str()) != 1) ERR_clear_error();
}

}  // namespace

result<std::shared_ptr<const tls_connector>> make_tls_connector(const tls_config& config) {
  auto roots = build_root_store(config);
  if (!roots) return std::move(roots).error();
  auto p = std::make_unique<tls_connector::impl>();
  SSL_CTX* ctx = p->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  prefer_aes128(ctx);
  auto shelf = std::make_unique<root_shelf>();
  for (auto& der : *roots) {
    // What the store would refuse is left out here already.
    auto cert = parse_der(der);
    if (!cert) continue;
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, &hashed);
    if (hashed != 1) continue;
    shelf->roots.push_back({hash, std::move(der)});
  }
  p->roots = shelf->roots.size();
  if (!shelf->place_on(SSL_CTX_get_cert_store(ctx))) return error("Failed to set up the root store");
  shelf.release();  // the store owns it now
  ERR_clear_error();  // duplicates and refused anchors are skipped silently
  // Every root is a trust anchor, intermediates included.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  p->verify = !config.danger_ignore_certificate_verification.value_or(false);
  if (p->verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Offer every scheme the accept-any mode claims to support; the library drops
    // those its security level forbids.
    if (SSL_CTX_set1_sigalgs_list(ctx,
                                  "RSA+SHA1:ECDSA+SHA1:RSA+SHA256:ECDSA+SHA256:RSA+SHA384:"
                                  "ECDSA+SHA384:RSA+SHA512:ECDSA+SHA512:rsa_pss_rsae_sha256:"
                                  "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448") != 1)
      ERR_clear_error();
  }
  return std::shared_ptr<const tls_connector>(std::make_shared<tls_connector>(std::move(p)));
}

// ---- stream and handshake -----------------------------------------------------

tls_stream::tls_stream(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
tls_stream::tls_stream(tls_stream&&) noexcept = default;
tls_stream& tls_stream::operator=(tls_stream&&) noexcept = default;
tls_stream::~tls_stream() = default;

result<std::string> tls_server_name(const tls_config& config, std::string_view host_port) {
  auto split = split_host_port(host_port);
  if (!split) return std::move(split).error();
  std::string name = config.hostname ? *config.hostname : split->first;
  if (!is_ip_literal(name) && !is_dns_name(name)) return error("invalid dns name");
  return result<std::string>(boost::system::in_place_value, std::move(name));
}

awaitable<result<tls_stream>> tls_handshake(const tls_transport& transport,
                                            const connect_target& target) {
  auto tcp = co_await tcp_connect(transport.tcp, target);
  if (!tcp) co_return std::move(tcp).error();
  auto name = tls_server_name(transport.config, target.host_port);
  if (!name) co_return std::move(name).error();

  const stream_kind kind = tcp->kind();
  SSL* ssl = SSL_new(transport.connector->get().context.native_handle());
  if (!ssl) co_return error("Failed to create the TLS session");
  auto p = std::unique_ptr<tls_stream::impl>(
      new tls_stream::impl{detail::tls_io(std::move(tcp->socket()), ssl), kind});
  if (is_ip_literal(*name)) {
    if (transport.connector->verifies())
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name->c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name->c_str());
    if (transport.connector->verifies()) SSL_set1_host(ssl, name->c_str());
  }
  const auto ec = co_await p->stream.handshake();
  if (ec) {
    load_tls_error_texts();
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      co_return error("tls handshake eof");
    const long verify = SSL_get_verify_result(ssl);
    if (transport.connector->verifies() && verify != X509_V_OK)
      co_return error(fmt::format("invalid peer certificate: {}",
                                  X509_verify_cert_error_string(verify)));
    co_return error(ec);
  }
  co_return tls_stream(std::move(p));
}

awaitable<result<tls_stream>> tls_connect(const tls_transport& transport,
                                          const connect_target& target) {
  std::string name = "TLS handshake";
  auto op = tls_handshake(transport, target);
  co_return co_await with_timeout(std::move(name), transport.tcp.connect_timeout_secs, std::move(op));
}

}  // namespace qvx
