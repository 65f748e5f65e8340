// The transport against real peers: TLS with certificates made by `openssl`,
// tinyproxy (HTTP CONNECT), microsocks (SOCKS5) and an independent WebSocket
// server written in Python.

#include "common/log.hpp"
#include "common/protocol/messages.hpp"
#include "common/transport/detail/tls_stream_impl.hpp"
#include "common/transport/tls.hpp"
#include "common/transport/websocket.hpp"
#include "common/url.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/tls_fixtures.hpp"
#include "tests/support/ws_test_server.hpp"

#include <boost/asio/io_context.hpp>

#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qvx {
namespace {

namespace asio = boost::asio;
using test::run_io;
using test::write_file;
using test::ws_server_options;
using test::ws_test_server;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string rather than
// an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Defaults are TLS on with an empty tls section, no proxy and a 10-second timeout. make_transport
// maps each field into transport_config.
struct transport_options {
  bool tls = true;
  std::optional<tls_config> tls_section = tls_config{};
  std::optional<std::string> proxy;
  std::uint64_t timeout = 10;
};

// Fills a transport_config from the options and builds it. A proxy string is set only when given,
// and it must parse as a URL. A failed build is recorded through EXPECT_TRUE with the joined error
// chain before its value is taken.
std::shared_ptr<const websocket_transport> make_transport(const transport_options& o) {
  transport_config cfg;
  cfg.websocket = websocket_config{o.tls};
  cfg.tls = o.tls_section;
  cfg.tcp.connect_timeout_secs = o.timeout;
  if (o.proxy) cfg.tcp.proxy = url::parse(*o.proxy).value();
  auto t = build_transport(cfg);
  EXPECT_TRUE(t) << t.error().joined();
  return t.value();
}

// A target that names `host` but connects to the server's loopback address.
connect_target loopback_target(std::string host, std::uint16_t port) {
  return connect_target{host + ":" + std::to_string(port),
                        parse_unix_tcp_addr("127.0.0.1:" + std::to_string(port)).value()};
}

// A TLS transport that trusts the fixtures' CA.
std::shared_ptr<const websocket_transport> trusting_test_ca(std::uint64_t timeout = 10) {
  // The timeout becomes the TCP connect timeout. HandshakeEofAndSilence passes 1 and expects
  // "timed out after 1 seconds", so the same value also bounds the TLS handshake.
  tls_config cfg;
  cfg.trusted_root = test::get_tls_fixtures().ca_cert;
  transport_options o;
  o.tls_section = cfg;
  o.timeout = timeout;
  return make_transport(o);
}

// Options for a test WebSocket server that speaks TLS with the given certificate and key files.
ws_server_options tls_server(const std::string& cert, const std::string& key) {
  ws_server_options o;
  o.kind = test::listen_kind::tls;
  o.cert_file = cert;
  o.key_file = key;
  return o;
}

// ---- building the transport and the root store ---------------------------------

TEST(BuildTransport, ChoosesTheStreamAndReportsMissingSections) {
  test::temp_dir dir;
  // The PEM has a BEGIN line and a body but no END line. This is what the "broken root file" row
  // expects to be reported as the missing section end.
  write_file(test::file_in(dir, "broken.pem"), "-----BEGIN CERTIFICATE-----\nMIIB\n");
  struct row {
    std::string name;
    transport_config cfg;
    // The chain is compared element by element, from the outermost context down to the OS or
    // parser cause.
    std::vector<std::string> error;  // the chain; empty: success
    bool tls = false;
  };
  // Each config starts from the defaults and removes or changes one thing. The "defaults" row
  // succeeding as TLS shows that the defaults carry both a websocket and a tls section.
  transport_config no_ws;
  no_ws.websocket.reset();
  transport_config no_tls;
  no_tls.tls.reset();
  // transport_type says tls, but the websocket flag is false and there is no tls section. The row
  // expects a plain transport, so the websocket flag decides the stream.
  transport_config plain_despite_type;
  plain_despite_type.transport_type = transport_type::tls;
  plain_despite_type.websocket = websocket_config{false};
  plain_despite_type.tls.reset();
  transport_config missing_file;
  // Dereferencing tls is valid only because the default config holds a tls section.
  missing_file.tls->trusted_root = test::file_in(dir, "none.pem");
  transport_config broken_file;
  broken_file.tls->trusted_root = test::file_in(dir, "broken.pem");
  const row rows[] = {
      {"no websocket", no_ws, {"Failed to create the transport", "Missing websocket config"}},
      {"no tls", no_tls, {"Failed to create the transport", "Missing tls config"}},
      {"plain", plain_despite_type, {}, false},
      {"defaults", transport_config{}, {}, true},
      {"missing root file", missing_file,
       {"Failed to create the transport", "Failed to open trusted root file",
        "No such file or directory (os error 2)"}},
      {"broken root file", broken_file,
       {"Failed to create the transport", "Failed to parse trusted root cert",
        "section end \"-----END CERTIFICATE-----\" missing"}},
  };
  for (const auto& r : rows) {
    auto t = build_transport(r.cfg);
    if (r.error.empty()) {
      ASSERT_TRUE(t) << r.name << ": " << t.error().joined();
      EXPECT_EQ((*t)->is_tls(), r.tls) << r.name;
      // Every built transport gets a 64 MiB message limit (64 << 20 = 67108864) and the default
      // socket options, whatever the config says.
      EXPECT_EQ((*t)->ws_config.max_message, 64u << 20);
      EXPECT_EQ((*t)->tcp().socket_options, default_socket_options());
    } else {
      ASSERT_FALSE(t) << r.name;
      EXPECT_EQ(t.error().chain(), r.error) << r.name;
    }
  }
  auto defaults = build_transport(transport_config{});
  ASSERT_TRUE(defaults);
  const auto& tls = std::get<tls_transport>((*defaults)->stream);
  // With no trusted root and no danger flag, the connector verifies peers.
  EXPECT_TRUE(tls.connector->verifies());
  EXPECT_GE(tls.connector->root_count(), 2u);  // at least the compiled-in pair
  transport_config any;
  // The danger flag alone switches verification off on an otherwise default config.
  any.tls->danger_ignore_certificate_verification = true;
  EXPECT_FALSE(std::get<tls_transport>(build_transport(any).value()->stream).connector->verifies());
}

TEST(RootStore, GathersTrustedThenStaticRootsAndLogsEach) {
  const auto& fx = test::get_tls_fixtures();
  test::temp_dir dir;
  // A key section before the certificate is skipped.
  write_file(test::file_in(dir, "roots.pem"), read_file(fx.dir + "/ca.key") + read_file(fx.ca_cert));
  tls_config cfg;
  cfg.trusted_root = test::file_in(dir, "roots.pem");
  log::capture_guard logs;
  auto roots = build_root_store(cfg);
  ASSERT_TRUE(roots) << roots.error().joined();
  // The CA and the two static roots are parsed independently, so the store's order can be checked:
  // the trusted root at index 0, then the static roots in file order.
  auto ca = read_pem_certificates(read_file(fx.ca_cert)).value();
  auto statics = read_pem_certificates(static_root_pem()).value();
  ASSERT_EQ(statics.size(), 2u);
  // Only the first three positions are checked.
  ASSERT_GE(roots->size(), 3u);
  EXPECT_EQ((*roots)[0], ca[0]);
  EXPECT_EQ((*roots)[1], statics[0]);
  EXPECT_EQ((*roots)[2], statics[1]);
  // Each root added is expected to be logged with its subject, issuer and signature algorithm.
  const std::string text = logs.sink().text();
  EXPECT_THAT(text, HasSubstr("TRACE quorvex_common::transport::tls: Adding trusted root certificate - "
                              "Subject: CN=qvx-test-ca, Issuer: CN=qvx-test-ca, Algorithm: SHA256withECDSA"));
  EXPECT_THAT(text, HasSubstr("Adding static root certificate - Subject: CN=GlobalSign GCC R3 DV TLS CA 2020"));
  EXPECT_THAT(text, HasSubstr("Adding static root certificate - Subject: CN=GlobalSign,O=GlobalSign,OU=GlobalSign Root CA - R3"));
}

TEST(RootStore, StaticRootIsTheEmbeddedFile) {
  // Both the byte count and the content are pinned against the file on disk, so changing the
  // embedded root or the file alone fails here.
  EXPECT_EQ(static_root_pem().size(), 2917u);
  EXPECT_EQ(static_root_pem(), read_file(std::string(QVX_TEST_DATA_DIR) + "/../../common/transport/static_root.pem"));
}

TEST(RootStore, KeepsOrSkipsByAlgorithm) {
  const auto& fx = test::get_tls_fixtures();
  test::temp_dir dir;
  // A file holding only a private key adds no root and is not an error.
  write_file(test::file_in(dir, "none.pem"), read_file(fx.dir + "/ca.key"));
  // Valid Base64 that is no certificate at all.
  write_file(test::file_in(dir, "junk.pem"), "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  struct row { std::string name, file; std::size_t kept; std::string log; };
  const row rows[] = {
      {"no certificate", test::file_in(dir, "none.pem"), 0, ""},
      {"ed25519", fx.ed25519_ca_cert, 0,
       "TRACE quorvex_common::transport::tls: Skipping trusted root certificate with unknown "
       "algorithm - Subject: CN=qvx-test-ed-ca, Issuer: CN=qvx-test-ed-ca, OID: 1.3.101.112"},
      {"not x509", test::file_in(dir, "junk.pem"), 1,
       "INFO quorvex_common::transport::tls: Adding trusted root certificate: 6 bytes"},
  };
  // The store size without a trusted root is the baseline. Each row must add exactly `kept` roots
  // to it: the undecodable certificate is still added and logged with its size, while the ed25519
  // root is skipped and logged with its OID.
  const auto without = build_root_store(tls_config{}).value().size();
  for (const auto& r : rows) {
    tls_config cfg;
    cfg.trusted_root = r.file;
    // A fresh capture per row keeps one row's log lines out of the next row's check.
    log::capture_guard logs;
    auto roots = build_root_store(cfg);
    ASSERT_TRUE(roots) << r.name << ": " << roots.error().joined();
    EXPECT_EQ(roots->size(), without + r.kept) << r.name;
    if (!r.log.empty()) {
      EXPECT_THAT(logs.sink().text(), HasSubstr(r.log)) << r.name;
    }
  }
}

// ---- TLS handshakes ---------------------------------------------------------------

TEST(TlsConnect, VerifiesForTheRightReasons) {
  const auto& fx = test::get_tls_fixtures();
  // Roots are parsed only when a verification asks for their name: every root of
  // that name must be found, not just the first.
  const std::string twins = fx.dir + "/twins.pem";
  // The look-alike root comes before the real CA. "ca behind its namesake" passes and "only the
  // namesake" fails, so verification has to try every root with the issuer's name, not stop at the
  // first.
  write_file(twins, read_file(fx.ca_twin_cert) + read_file(fx.ca_cert));
  struct row {
    std::string name, cert, key;
    std::optional<std::string> trusted, hostname;
    bool any;
    // Empty `trusted` means only the static roots. `hostname` replaces the host part of host_port
    // for verification.
    std::string host;   // host part of host_port
    std::string error;  // substring; empty: success
  };
  const row rows[] = {
      {"ca-signed by address", fx.good_cert, fx.good_key, fx.ca_cert, {}, false, "127.0.0.1", ""},
      {"ca-signed by name", fx.good_cert, fx.good_key, fx.ca_cert, {}, false, "localhost", ""},
      {"hostname overrides", fx.good_cert, fx.good_key, fx.ca_cert, "localhost", false, "10.9.9.9", ""},
      {"unknown ca", fx.good_cert, fx.good_key, {}, {}, false, "localhost", "invalid peer certificate"},
      {"ca behind its namesake", fx.good_cert, fx.good_key, twins, {}, false, "localhost", ""},
      {"only the namesake", fx.good_cert, fx.good_key, fx.ca_twin_cert, {}, false, "localhost",
       "invalid peer certificate"},
      {"self-signed", fx.self_signed_cert, fx.self_signed_key, fx.ca_cert, {}, false, "localhost",
       "invalid peer certificate"},
      {"self-signed, any", fx.self_signed_cert, fx.self_signed_key, {}, {}, true, "localhost", ""},
      {"expired", fx.expired_cert, fx.expired_key, fx.ca_cert, {}, false, "localhost",
       "invalid peer certificate: certificate has expired"},
      {"expired, any", fx.expired_cert, fx.expired_key, fx.ca_cert, {}, true, "localhost", ""},
      {"wrong name", fx.wrong_name_cert, fx.wrong_name_key, fx.ca_cert, {}, false, "localhost",
       "invalid peer certificate: hostname mismatch"},
      {"wrong name, hostname set", fx.wrong_name_cert, fx.wrong_name_key, fx.ca_cert, "other.example",
       false, "localhost", ""},
      {"wrong name, any", fx.wrong_name_cert, fx.wrong_name_key, {}, {}, true, "localhost", ""},
      {"ed25519 root is skipped", fx.ed25519_cert, fx.ed25519_key, fx.ed25519_ca_cert, {}, false,
       "localhost", "invalid peer certificate"},
      {"ed25519, any", fx.ed25519_cert, fx.ed25519_key, {}, {}, true, "localhost", ""},
      {"bracketed ipv6", fx.good_cert, fx.good_key, fx.ca_cert, {}, false, "[::1]", "invalid dns name"},
      {"ipv6 hostname", fx.good_cert, fx.good_key, fx.ca_cert, "::1", false, "[::1]", ""},
      {"bad hostname", fx.good_cert, fx.good_key, fx.ca_cert, "a b", false, "localhost", "invalid dns name"},
  };
  for (const auto& r : rows) {
    // Each row gets its own io_context and server, so a failed handshake leaves nothing behind for
    // the next row.
    asio::io_context io;
    ws_test_server server(io, tls_server(r.cert, r.key));
    tls_config tls;
    tls.trusted_root = r.trusted;
    tls.hostname = r.hostname;
    if (r.any) tls.danger_ignore_certificate_verification = true;
    transport_options o;
    o.tls_section = tls;
    auto conn = run_io(io, websocket_connect(make_transport(o), loopback_target(r.host, server.port())));
    if (r.error.empty()) {
      ASSERT_TRUE(conn) << r.name << ": " << conn.error().joined();
      EXPECT_TRUE(conn->is_tls());
      // The connection works: a message goes through.
      ASSERT_TRUE(run_io(io, conn->send(proto::heart_beat{}))) << r.name;
    } else {
      ASSERT_FALSE(conn) << r.name;
      EXPECT_THAT(conn.error().joined(), HasSubstr(r.error)) << r.name;
    }
    // The connection is dropped and the server stopped before draining. This lets their pending
    // handlers finish on this row's io_context before it goes out of scope.
    conn = error("dropped");
    server.stop();
    test::drain_io(io);
  }
}

// The agent offers AES-128-GCM first, and a server that allows only another suite
// still gets one it takes.
TEST(TlsConnect, OffersAes128FirstAndTakesTheServersChoice) {
  const auto& fx = test::get_tls_fixtures();
  auto t = trusting_test_ca();
  const auto& tls = std::get<tls_transport>(t->stream);
  // An empty suite list leaves the server's own default suites, so the client's first offer,
  // AES-128-GCM, is chosen. Each other row restricts the server to one suite, and that suite must
  // be negotiated.
  const std::pair<std::string, std::string> rows[] = {
      {"", "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& [allowed, chosen] : rows) {
    asio::io_context io;
    auto options = tls_server(fx.good_cert, fx.good_key);
    options.tls13_suites = allowed;
    ws_test_server server(io, options);
    // Only the TLS layer is exercised here, with no WebSocket upgrade on top.
    auto s = run_io(io, tls_connect(tls, loopback_target("localhost", server.port())));
    ASSERT_TRUE(s) << allowed << ": " << s.error().joined();
    // The negotiated suite is read from the OpenSSL handle underneath the stream.
    EXPECT_EQ(SSL_CIPHER_get_name(SSL_get_current_cipher(s->get().stream.native_handle())), chosen);
    s = error("dropped");
    server.stop();
    test::drain_io(io);
  }
}

TEST(TlsConnect, HandshakeEofAndSilence) {
  // A 1-second timeout keeps the silent case short, and the expected message quotes it.
  auto t = trusting_test_ca(1);
  const auto& tls = std::get<tls_transport>(t->stream);
  {
    asio::io_context io;
    // With no steps, a closing peer ends the connection as soon as the ClientHello arrives, and
    // the handshake reports end of stream.
    test::scripted_peer closer(io, test::peer_script{{}, true});
    auto s = run_io(io, tls_connect(tls, loopback_target("localhost", closer.port())));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().joined(), "tls handshake eof");
  }
  {
    asio::io_context io;
    // A non-closing peer with no steps never answers, so only the handshake timeout ends the
    // attempt.
    test::scripted_peer silent(io, test::peer_script{{}, false});
    auto s = run_io(io, tls_connect(tls, loopback_target("localhost", silent.port())));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().joined(), "TLS handshake timed out after 1 seconds");
    test::drain_io(io);  // the abandoned handshake closed its socket: the peer is done
    EXPECT_TRUE(silent.finished());
  }
}

// The library's error texts are loaded only when an error is shown; a server that
// does not speak TLS must still be named for what it is.
TEST(TlsConnect, NotTlsIsWorded) {
  transport_options o;
  o.tls_section = tls_config{};
  auto t = make_transport(o);
  const auto& tls = std::get<tls_transport>(t->stream);
  asio::io_context io;
  // The peer's single step carries a plain HTTP 400 response. The client reads it where a TLS
  // record was expected, and OpenSSL reports a wrong version number.
  test::scripted_peer http(io, test::peer_script{{{test::peer_step::read_kind::some,
                                                   "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}},
                                                 true});
  auto s = run_io(io, tls_connect(tls, loopback_target("localhost", http.port())));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().joined(), HasSubstr("wrong version number (SSL routines)"));
}

// Without the WebSocket's Close frame the end of a TLS stream is a lost connection,
// whether or not close_notify came first.
TEST(TlsConnect, StreamEndsWithoutACloseFrameAreErrors) {
  const auto& fx = test::get_tls_fixtures();
  tls_config cfg;
  cfg.trusted_root = fx.ca_cert;
  transport_options o;
  o.tls_section = cfg;
  // For an abrupt socket close only the prefix is required. After close_notify the full message is
  // expected.
  struct row { test::after_script after; std::string error; };
  for (const auto& r : {row{test::after_script::close_socket, "WebSocket error: "},
                        row{test::after_script::tls_shutdown, "WebSocket error: the stream ended without a Close frame"}}) {
    asio::io_context io;
    auto opts = tls_server(fx.good_cert, fx.good_key);
    opts.after = r.after;
    ws_test_server server(io, opts);
    auto conn = run_io(io, websocket_connect(make_transport(o), loopback_target("localhost", server.port())));
    ASSERT_TRUE(conn) << conn.error().joined();
    // The handshake succeeded, so the missing Close frame shows up only on the first receive.
    auto got = run_io(io, conn->recv());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().joined(), StartsWith(r.error));
    conn = error("dropped");
    server.stop();
    test::drain_io(io);
  }
}

// ---- real proxies -----------------------------------------------------------------

struct tinyproxy {
  // Holds the generated config and the process log, and is removed with the fixture.
  test::temp_dir dir;
  std::uint16_t port = 0;
  std::unique_ptr<test::child_process> process;
  explicit tinyproxy(const std::string& auth_line) {
    // The launcher calls the lambda with the port to use. The config file name includes that port.
    auto started = test::start_listening_program(
        [&](std::uint16_t p) {
          const auto conf = test::file_in(dir, "tinyproxy-" + std::to_string(p) + ".conf");
          // The proxy listens on and allows only loopback. auth_line is appended last, and an
          // empty line leaves the proxy open.
          write_file(conf, "Port " + std::to_string(p) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                           "MaxClients 20\nLogLevel Info\n" + auth_line);
          return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
        },
        test::file_in(dir, "log"));
    port = started.port;
    process = std::move(started.process);
  }
};

struct microsocks {
  test::temp_dir dir;
  std::uint16_t port = 0;
  std::unique_ptr<test::child_process> process;
  // Extra arguments follow the bind address and port, which is how the guarded instance gets its
  // user and password.
  explicit microsocks(std::vector<std::string> extra) {
    auto started = test::start_listening_program(
        [&](std::uint16_t p) {
          std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)};
          argv.insert(argv.end(), extra.begin(), extra.end());
          return argv;
        },
        test::file_in(dir, "log"));
    port = started.port;
    process = std::move(started.process);
  }
};

struct proxy_row {
  std::string name, proxy_url;
  bool tls;
  // Compared exactly with the joined error chain.
  std::string error;  // empty: success
};

void run_proxy_rows(const std::vector<proxy_row>& rows) {
  const auto& fx = test::get_tls_fixtures();
  for (const auto& r : rows) {
    asio::io_context io;
    // TLS rows use the CA-signed server certificate. Plain rows use the default listener.
    ws_test_server server(io, r.tls ? tls_server(fx.good_cert, fx.good_key) : ws_server_options{});
    transport_options o;
    o.tls = r.tls;
    o.proxy = r.proxy_url;
    // The transport trusts the test CA, so TLS through the tunnel is verified end to end.
    tls_config cfg;
    cfg.trusted_root = fx.ca_cert;
    o.tls_section = cfg;
    // Through a proxy the target is only ever named, never resolved here.
    connect_target target{"127.0.0.1:" + std::to_string(server.port()), std::nullopt};
    auto conn = run_io(io, websocket_connect(make_transport(o), target));
    if (r.error.empty()) {
      ASSERT_TRUE(conn) << r.name << ": " << conn.error().joined();
      // The server's first request must carry the target's host_port as its Host header. This
      // shows the name reached the server unchanged through the proxy.
      EXPECT_THAT(server.requests().at(0), HasSubstr("\r\nHost: " + target.host_port + "\r\n")) << r.name;
      ASSERT_TRUE(run_io(io, conn->send(proto::heart_beat{}))) << r.name;
    } else {
      ASSERT_FALSE(conn) << r.name;
      EXPECT_EQ(conn.error().joined(), r.error) << r.name;
    }
    conn = error("dropped");
    server.stop();
    test::drain_io(io);
  }
}

TEST(RealProxies, TinyproxyHttpConnect) {
  // Two independent instances, one open and one requiring basic authentication.
  tinyproxy open("");
  tinyproxy guarded("BasicAuth alice s3cret\n");
  const std::string open_at = "127.0.0.1:" + std::to_string(open.port);
  const std::string guarded_at = "127.0.0.1:" + std::to_string(guarded.port);
  // The percent-encoded credentials row passes only if user and password are decoded before they
  // are sent. The failures surface the proxy's HTTP status: 407 without credentials and 401 with a
  // wrong password.
  run_proxy_rows({
      {"plain", "http://" + open_at, false, ""},
      {"tls through the tunnel", "http://" + open_at, true, ""},
      {"credentials", "http://alice:s3cret@" + guarded_at, false, ""},
      {"encoded credentials", "http://%61lice:s3%63ret@" + guarded_at, true, ""},
      {"no credentials", "http://" + guarded_at, false, "The HTTP code is not equal 200: 407"},
      // tinyproxy answers a wrong password with 401.
      {"wrong password", "http://alice:nope@" + guarded_at, false, "The HTTP code is not equal 200: 401"},
  });
}

TEST(RealProxies, MicrosocksSocks5) {
  microsocks open({});
  // The password contains a space. The URL rows write it as %20, so decoding must happen before
  // the SOCKS5 authentication.
  microsocks guarded({"-u", "bob", "-P", "pa ss"});
  const std::string open_at = "127.0.0.1:" + std::to_string(open.port);
  const std::string guarded_at = "127.0.0.1:" + std::to_string(guarded.port);
  // The failures come from SOCKS5 negotiation: no method is acceptable without credentials, and
  // status 2 is returned for a wrong password.
  run_proxy_rows({
      {"plain", "socks5://" + open_at, false, ""},
      {"tls through the tunnel", "socks5://" + open_at, true, ""},
      {"credentials", "socks5://bob:pa%20ss@" + guarded_at, true, ""},
      {"no credentials", "socks5://" + guarded_at, false, "No acceptable methods"},
      {"wrong password", "socks5://bob:nope@" + guarded_at, false, "Invalid authentication status: 2"},
  });
}

// ---- an independent WebSocket server ------------------------------------------------

TEST(WebsocketInterop, PythonWebsocketsServerAcceptsOurHandshakeAndFrames) {
  test::temp_dir dir;
  // The script's log starts with the port it listens on, written as one line.
  test::child_process server({"/usr/bin/python3", std::string(QVX_TEST_DATA_DIR) + "/transport/ws_echo_server.py"},
                             test::file_in(dir, "log"));
  std::uint16_t port = 0;
  // Polls up to 500 times at 20 ms (about 10 seconds) until the log ends in a newline, then parses
  // the port with stoi.
  for (int i = 0; i < 500 && port == 0; ++i) {
    const std::string out = server.log();
    if (!out.empty() && out.back() == '\n') port = static_cast<std::uint16_t>(std::stoi(out));
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the port line
  }
  ASSERT_NE(port, 0) << server.log();
  asio::io_context io;
  transport_options o;
  o.tls = false;
  auto conn = run_io(io, websocket_connect(make_transport(o), loopback_target("127.0.0.1", port)));
  ASSERT_TRUE(conn) << conn.error().joined() << "\n" << server.log();
  // The server first sends back, as a binary message, the request path it saw. The client must
  // have asked for /endpoint/v3.
  auto path = run_io(io, conn->recv_binary());
  ASSERT_TRUE(path && *path) << server.log();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*path)->data()), (*path)->size()), "/endpoint/v3");
  proto::data_channel_data data;
  data.channel_id = 3;
  // A 100000-byte payload must survive framing, go to an independent server and come back equal
  // after decoding.
  data.data.assign(100000, 0xab);
  ASSERT_TRUE(run_io(io, conn->send(proto::message(data))));
  auto echo = run_io(io, conn->recv());
  ASSERT_TRUE(echo) << echo.error().joined();
  ASSERT_TRUE(echo->has_value());
  EXPECT_EQ(**echo, proto::message(data));
  // After our Close, the next receive must end cleanly with an empty value, not an error.
  ASSERT_TRUE(run_io(io, conn->close()));
  auto end = run_io(io, conn->recv());  // the server answers our Close
  ASSERT_TRUE(end) << end.error().joined();
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace qvx
