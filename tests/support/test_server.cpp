// The test server's protocol side: a hand-written RFC 6455 server (plain and TLS)
// with the project's codec, and the download side on the same listeners. All
// connection state lives on the server's own thread; the public calls post their
// work there. Several queued frames leave in one write, and several frames are
// taken from one read, so the server costs less per byte than the agent it tests.

#include "tests/support/test_server.hpp"

#include "common/protocol/codec.hpp"
#include "common/transport/detail/tls_io.hpp"
#include "tests/support/ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <variant>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qvx::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {
// Each asynchronous call made with this token yields an (error_code, result) tuple and does not
// throw, so every coroutine below checks the error itself and decides whether the connection ends.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// Sets only the token and leaves `what` and `after` at their defaults; an empty token lets handle
// substitute the options' login token when the hello carries an email.
hello_reply hello_reply::ack_with(std::string token) {
  hello_reply r;
  r.token = std::move(token);
  return r;
}
hello_reply hello_reply::redirect_to(std::string host_and_port) {
  hello_reply r;
  r.what = action::redirect;
  r.host_and_port = std::move(host_and_port);
  return r;
}
// handle copies `error` into a proto::error through its error_info base, so only the kind and the
// message set here reach the client.
hello_reply hello_reply::error_of(proto::error_kind kind, std::string message) {
  hello_reply r;
  r.what = action::error;
  r.error.kind = kind;
  r.error.message = std::move(message);
  return r;
}
// The message is sent as the whole answer to the hello; the connection is not marked acknowledged,
// so heartbeats never start on it.
hello_reply hello_reply::send(proto::message m) {
  hello_reply r;
  r.what = action::message;
  r.other = std::move(m);
  return r;
}
hello_reply hello_reply::closing() {
  hello_reply r;
  r.what = action::close;
  return r;
}
hello_reply hello_reply::dropping() {
  hello_reply r;
  r.what = action::drop;
  return r;
}
// handle's switch does nothing for this action, so the hello is recorded but never answered and
// the connection stays open.
hello_reply hello_reply::silent() {
  hello_reply r;
  r.what = action::silence;
  return r;
}

namespace {

// read_chunk is the starting size of each connection's read buffer and the piece size for file
// downloads; an HTTP head that reaches max_request_head bytes without its blank line ends the
// connection.
constexpr std::size_t read_chunk = 256 * 1024;
constexpr std::size_t max_request_head = 64 * 1024;
// A write gathers at most this many queued frames (two buffers each).
constexpr std::size_t max_batch = 32;

// The writer sends the code big-endian in a two-byte payload; 1000 is the normal closure, while
// read_frames uses 1002 for protocol errors, 1009 for oversized messages and echoes the client's
// own code.
struct close_request {
  std::uint16_t code = 1000;
  bool reply = false;  // answers the client's Close: the connection ends once written
};
struct drop_request {};
struct end_request {};        // the end of the stream at a frame boundary, no Close frame
// It carries no bytes: write_loop encodes one shared heartbeat message and stamps last_heartbeat
// at that moment, so the round trip handle measures excludes the time spent in the queue.
struct heartbeat_request {};  // stamped when written, for the round trip
struct pong_request {
  proto::bytes payload;
};
// Bytes already framed: the rest of frames that a direct write sent in part.
struct framed_bytes {
  proto::bytes bytes;
};
// Frames built in place by their sender, in memory it shares until they are written.
struct frame_run {
  // Holding `owner` keeps the memory behind `bytes` alive until write_loop has written the span
  // and the batch is cleared.
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};
using out_item = std::variant<proto::bytes, close_request, drop_request, heartbeat_request, pong_request, end_request,
                              framed_bytes, frame_run>;

// XORs the client's mask over a payload eight bytes at a time: the server's share
// of every byte the agent sends.
void unmask(std::uint8_t* p, std::size_t n, const std::uint8_t (&mask)[4]) {
  // The four mask bytes are repeated into eight, so one 64-bit XOR covers eight payload bytes with
  // the right phase; memcpy keeps unaligned payloads legal. For n = 11, one wide step covers bytes
  // 0 to 7, then the tail XORs bytes 8, 9 and 10 with mask[0], mask[1] and mask[2], since i & 3
  // continues from where the wide loop stopped.
  std::uint8_t wide[8];
  for (int i = 0; i < 8; ++i) wide[i] = mask[i & 3];
  std::uint64_t m;
  std::memcpy(&m, wide, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= m;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= mask[i & 3];
}

// The TLS side drives OpenSSL on the socket itself, as the agent does: reads run
// ahead over many records per system call and a batch of frames leaves as full
// records in one write, so the server never costs more per byte than the agent.
struct tls_socket {
  // The descriptor is released from the accepted tcp::socket and rewrapped as a generic stream
  // socket for tls_io, together with the SSL object that accept_loop created for this client.
  tls_socket(tcp::socket socket, SSL* ssl)
      : io(qvx::detail::tls_io::socket_type(socket.get_executor(), asio::generic::stream_protocol(AF_INET, IPPROTO_TCP),
                                            socket.release()),
           ssl) {}
  qvx::detail::tls_io io;
};

// Errors are ignored in these helpers: they run while a connection is already ending, when the
// socket may be gone.
void close_socket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}
void close_socket(tls_socket& s) {
  boost::system::error_code ignored;
  s.io.socket().close(ignored);
}
void shutdown_send(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}
void shutdown_send(tls_socket& s) {
  boost::system::error_code ignored;
  s.io.socket().shutdown(asio::socket_base::shutdown_send, ignored);
}

// One overload per stream type lets the templated coroutines read with the same call; both return
// the error and the byte count without throwing.
awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(tcp::socket& s, std::span<std::uint8_t> room) {
  co_return co_await s.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
}
awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(tls_socket& s, std::span<std::uint8_t> room) {
  co_return co_await s.io.read_some(room);
}

// Writes every buffer, in order.
awaitable<boost::system::error_code> write_all(tcp::socket& s, std::span<const asio::const_buffer> buffers) {
  auto [ec, n] = co_await asio::async_write(s, buffers, use_tuple);
  co_return ec;
}
// Buffers whose memory follows directly on the previous piece are merged, so a run of frames built
// back to back is handed to tls_io as one piece. The array holds 2 * max_batch pieces, a head and
// a payload for each frame of a full batch.
awaitable<boost::system::error_code> write_all(tls_socket& s, std::span<const asio::const_buffer> buffers) {
  std::array<std::span<const std::uint8_t>, 2 * max_batch> pieces;
  std::size_t used = 0;
  for (const auto& b : buffers) {
    const auto* at = static_cast<const std::uint8_t*>(b.data());
    // Frames built one after the other in one buffer stay one piece: whole records
    // are encrypted where they lie, none gathered by copying.
    if (used > 0 && pieces[used - 1].data() + pieces[used - 1].size() == at) {
      pieces[used - 1] = std::span(pieces[used - 1].data(), pieces[used - 1].size() + b.size());
      continue;
    }
    // With every slot used, the pieces gathered so far are written before the next one is stored,
    // so more buffers than slots still leave whole and in order.
    if (used == pieces.size()) {
      const std::span<const std::span<const std::uint8_t>> full(pieces.data(), used);
      const auto ec = co_await s.io.write_all(full);
      if (ec) co_return ec;
      used = 0;
    }
    pieces[used++] = std::span(at, b.size());
  }
  const std::span<const std::span<const std::uint8_t>> rest(pieces.data(), used);
  co_return co_await s.io.write_all(rest);
}
template <class Stream>
awaitable<boost::system::error_code> write_all(Stream& s, asio::const_buffer bytes) {
  const std::span<const asio::const_buffer> one(&bytes, 1);
  co_return co_await write_all(s, one);
}

// ---- the throw-away certificate ----------------------------------------------

[[noreturn]] void openssl_failed(const char* what) {
  // Every failed step of building the identity throws from here, so the impl constructor, and with
  // it test_server's, fails instead of serving without a certificate.
  throw std::runtime_error(std::string("test server: cannot make its certificate: ") + what);
}

// The extension is built from its configuration string in the context of `ctx` and appended at the
// end of the list; X509_add_ext stores its own copy, so the one made here is freed.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) openssl_failed("extension");
  X509_EXTENSION_free(ext);
}

struct x509_deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkey_deleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using x509_ptr = std::unique_ptr<X509, x509_deleter>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

// With no issuer the certificate names itself as issuer and is signed with its own key; otherwise
// the issuer's subject and key are used. Version 2 is X.509 version 3, the numbering being
// zero-based.
x509_ptr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                          bool ca) {
  x509_ptr cert(X509_new());
  if (!cert) openssl_failed("X509_new");
  X509_set_version(cert.get(), 2);
  // A random serial: a client that caches sessions never meets two certificates
  // with one serial from one issuer.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) openssl_failed("RAND_bytes");
  // Clearing the top bit keeps the 128-bit serial positive when read as a DER INTEGER.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The validity starts an hour in the past, so a client clock slightly behind the server's still
  // accepts the certificate, and ends 30 days on.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer in this context is what keyid:always draws on; for the self-signed CA it is the
  // certificate itself.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) openssl_failed("X509_sign");
  return cert;
}

template <class F>
std::string to_pem(F&& write) {
  // The writer fills a memory BIO, whose contents are copied into a std::string before the BIO is
  // freed; a failed BIO_new or a writer returning 0 throws.
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || !write(bio)) openssl_failed("PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

struct tls_identity {
  std::string chain_pem, key_pem, ca_pem;
};

// A CA and a leaf for localhost, 127.0.0.1 and ::1, both P-256, valid for 30 days.
tls_identity make_throwaway_identity() {
  // The leaf is signed by the CA's key and the chain is the leaf followed by the CA, so
  // use_certificate_chain serves both; ca_pem is kept apart for a client to trust through
  // ca_cert_pem.
  pkey_ptr ca_key(EVP_EC_gen("P-256"));
  pkey_ptr leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) openssl_failed("EVP_EC_gen");
  auto ca = make_certificate(ca_key.get(), "qvx test server CA", nullptr, ca_key.get(), true);
  auto leaf = make_certificate(leaf_key.get(), "localhost", ca.get(), ca_key.get(), false);
  tls_identity id;
  id.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  id.chain_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); }) + id.ca_pem;
  id.key_pem = to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return id;
}

// ---- HTTP requests ahead of the upgrade ------------------------------------------

std::string lower(std::string_view s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; only ASCII letters
  // change.
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

struct http_request {
  std::string method, target, version;
  std::map<std::string, std::string> headers;  // lower-case names
  // An absent header reads as an empty string, which callers treat like a header with no value.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // A substring search in the lower-cased value, so "keep-alive, Upgrade" has the token "upgrade";
  // the token must be given in lower case.
  bool has_token(const std::string& name, std::string_view token) const {
    return lower(header(name)).find(token) != std::string::npos;
  }
};

// The request line is split at its first and last space; a line with a single space makes sp2
// equal sp1 and is refused. For "GET /download/a HTTP/1.1" the target is "/download/a". Header
// lines run to the first empty line, a line without a colon refuses the whole request, names are
// lower-cased and a repeated name keeps its last value.
std::optional<http_request> parse_request(std::string_view head) {
  http_request r;
  auto line_end = head.find("\r\n");
  const auto first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = first.substr(sp2 + 1);
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    if (line_end == std::string_view::npos || line_end == start) break;
    const auto line = head.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers[lower(line.substr(0, colon))] = std::string(value);
  }
  return r;
}

// The download name in "/download/<name>[?query]", percent-decoded; nothing for
// another path or a name that could leave the download folder.
std::optional<std::string> download_name(std::string_view target) {
  // The query and fragment are cut off before decoding and the checks run on the decoded name, so
  // an encoded "%2e%2e" segment is refused like "..". For "/download/x%2Fy?z=1" the name is "x/y";
  // names with an empty segment, such as "a//b" or "a/", are refused too.
  constexpr std::string_view prefix = "/download/";
  if (!target.starts_with(prefix)) return std::nullopt;
  target.remove_prefix(prefix.size());
  target = target.substr(0, target.find_first_of("?#"));
  std::string name;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && std::isxdigit(static_cast<unsigned char>(target[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(target[i + 2]))) {
      name.push_back(static_cast<char>(std::stoi(std::string(target.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      name.push_back(target[i]);
    }
  }
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  for (std::size_t pos = 0;;) {
    const auto slash = name.find('/', pos);
    const auto segment = std::string_view(name).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (segment == ".." || segment == "." || segment.empty()) return std::nullopt;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return name;
}

// answer_download tells the two kinds apart by `blob`: a non-null blob is served from memory,
// otherwise `path` is opened when the request arrives.
struct download_source {
  std::shared_ptr<const std::string> blob;  // or
  std::string path;
};

}  // namespace

// The stream-independent part of one connection; all of it lives on the server's
// thread.
struct connection : test_server::peer, std::enable_shared_from_this<connection> {
  // Each connection is built and owned on the server's thread; `live` holds it until end, and the
  // serve, writer and heartbeat coroutines hold shared_ptrs of their own.
  explicit connection(test_server::impl& srv);
  virtual ~connection() = default;
  virtual void close_socket() = 0;
  virtual void shutdown_send() = 0;
  // Writes what the socket takes at once, without waiting: the bytes written, or -1
  // when this stream cannot (TLS) or the socket failed.
  virtual std::ptrdiff_t write_at_once(std::span<const iovec> pieces) = 0;

  // Zero until read_frames numbers the connection at the upgrade, so HTTP-only connections never
  // match find.
  std::uint64_t id() const override { return number; }
  void send(proto::message m) override;
  void close() override;
  void drop() override;
  // Items queued after end are dropped. The writer waits only while `out` is empty, so waking it
  // when the queue goes from empty to one item is enough; later items find it awake or still
  // draining.
  void queue(out_item item) {
    if (ended) return;
    out.push_back(std::move(item));
    if (out.size() == 1) wake.cancel();
  }

  // Numbers come from `accepted` in upgrade order, starting at 1; send_to and the hello replies
  // select connections by them.
  std::uint64_t number = 0;  // set once the upgrade is done
  // The timers stand at the far future, so a wait on them ends only when cancel rings them, or
  // when end cancels them.
  asio::steady_timer wake;       // rung when `out` gets an item
  asio::steady_timer resume;     // rung when reading resumes
  asio::steady_timer heartbeat;  // the heartbeat schedule
  test_server::impl& server;
  std::deque<out_item> out;
  // Set when the hello is acknowledged; start_heartbeats refuses connections without it.
  bool acknowledged = false;
  bool hello_seen = false;
  bool ended = false;
  bool close_sent = false;
  // The writer waits for `out`, with nothing in flight: frames may be written at once.
  bool writer_idle = false;
  // The reader stops at the client's Close and leaves the answer to the writer; a
  // writer that has already stopped (after a drop) cannot give it, so whichever
  // side stops second ends the connection.
  bool reader_stopped = false;
  bool writer_stopped = false;
  bool heartbeats_running = false;
  std::chrono::steady_clock::time_point last_heartbeat{};
};

template <class Stream>
struct stream_connection final : connection {
  template <class... A>
  stream_connection(test_server::impl& srv, A&&... a) : connection(srv), stream(std::forward<A>(a)...) {}
  void close_socket() override { qvx::test::close_socket(stream); }
  void shutdown_send() override { qvx::test::shutdown_send(stream); }
  // sendmsg with MSG_DONTWAIT never blocks the server's thread, and MSG_NOSIGNAL turns a closed
  // peer into EPIPE, not a signal. EINTR is retried, a full socket returns 0 and any other error
  // -1; TLS returns -1 at once, since its bytes must pass through tls_io.
  std::ptrdiff_t write_at_once(std::span<const iovec> pieces) override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(pieces.data());
      msg.msg_iovlen = pieces.size();
      for (;;) {
        const auto n = ::sendmsg(stream.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      }
    } else {
      return -1;
    }
  }
  Stream stream;
};

struct test_server::impl : std::enable_shared_from_this<impl> {
  explicit impl(test_server_options o)
      : options(std::move(o)), work(asio::make_work_guard(io)),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor.local_endpoint().port();
    heartbeat_interval = options.heartbeat_interval;
    if (options.tls) {
      tls.emplace(ssl::context::tls_server);
      if (options.tls_cert_file.empty()) {
        const auto id = make_throwaway_identity();
        ca_pem = id.ca_pem;
        tls->use_certificate_chain(asio::buffer(id.chain_pem));
        tls->use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
      } else {
        tls->use_certificate_chain_file(options.tls_cert_file);
        tls->use_private_key_file(options.tls_key_file, ssl::context::pem);
      }
      tls_acceptor.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tls_port = tls_acceptor->local_endpoint().port();
    }
  }

  test_server_options options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  std::optional<tcp::acceptor> tls_acceptor;
  std::optional<ssl::context> tls;
  std::string ca_pem;
  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;
  std::thread thread;

  // Touched only on the server's thread.
  std::vector<std::shared_ptr<connection>> live;
  // Starts from the options but is changed later on the server's thread by set_heartbeat_interval;
  // zero means no heartbeats.
  std::chrono::milliseconds heartbeat_interval{0};
  // One switch for every connection: while false, each reader stops at its next batch boundary and
  // waits on its resume timer.
  bool reading = true;
  bool stopping = false;

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<hello_reply> replies;
  message_hook hook;
  end_hook end_hook_;
  batch_hook batch_hook_;
  std::function<void()> stop_hook;
  std::vector<received_message> record;
  // Counts every message handled, including those `record` leaves out as data-channel traffic.
  std::size_t record_count = 0;
  // accepted counts upgraded connections and hands out their numbers; open falls in end; newest is
  // the connection that send with number 0 aims at, or 0 when none is left.
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::uint64_t newest = 0;
  std::size_t decode_errors = 0;
  std::size_t closes = 0;
  heartbeat_stats beats;
  std::map<std::string, download_source> downloads;
  std::string download_dir;
  std::vector<std::string> download_log;
  std::atomic<std::uint64_t> download_bytes{0};

  // wait_until compares this counter to notice a change made while its condition ran unlocked.
  std::uint64_t generation = 0;  // bumped by every update

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
      ++generation;
    }
    changed.notify_all();
  }

  // Number 0 never matches and ended connections are skipped, so a stale number from a caller
  // finds nothing and the message is discarded.
  std::shared_ptr<connection> find(std::uint64_t n) {
    for (auto& c : live)
      if (c->number == n && n != 0 && !c->ended) return c;
    return nullptr;
  }
  // end removes a connection from `live`, so the last entry with a number is the most recently
  // accepted upgraded connection still running.
  std::shared_ptr<connection> newest_live() {
    for (auto it = live.rbegin(); it != live.rend(); ++it)
      if ((*it)->number != 0) return *it;
    return nullptr;
  }
  // Runs `f` on the server's thread: at once when called there, else posted.
  template <class F>
  void run_here(F&& f) {
    // Called on the server's thread, `f` runs before the caller returns, which keeps a direct send
    // ordered with what that thread has queued already.
    if (io.get_executor().running_in_this_thread()) f();
    else asio::post(io, std::forward<F>(f));
  }

  void start_heartbeats(const std::shared_ptr<connection>& c);
  awaitable<void> accept_loop(tcp::acceptor& from, bool secure);
  template <class Stream>
  awaitable<void> serve(std::shared_ptr<stream_connection<Stream>> c);
  template <class Stream>
  awaitable<void> read_frames(std::shared_ptr<stream_connection<Stream>> c, proto::bytes& rbuf, std::size_t begin,
                              std::size_t end);
  template <class Stream>
  awaitable<bool> answer_download(Stream& stream, const http_request& request);
  template <class Stream>
  awaitable<void> write_loop(std::shared_ptr<stream_connection<Stream>> c);
  template <class Stream>
  awaitable<void> finish_tls(std::shared_ptr<stream_connection<Stream>> c);
  awaitable<void> heartbeat_loop(std::shared_ptr<connection> c);
  void handle(const std::shared_ptr<connection>& c, proto::message m);
  void end(const std::shared_ptr<connection>& c);
  // Whichever of reader and writer stops second ends the connection, so neither side closes the
  // socket while the other still needs it.
  void stop_reading(const std::shared_ptr<connection>& c) {
    c->reader_stopped = true;
    if (c->writer_stopped) end(c);
  }
  void stop_writing(const std::shared_ptr<connection>& c) {
    c->writer_stopped = true;
    if (c->reader_stopped) end(c);
  }
  std::optional<download_source> find_download(const std::string& name);
  void send_now(const std::shared_ptr<connection>& c, std::span<proto::bytes> payloads);
};

connection::connection(test_server::impl& srv)
    : wake(srv.io), resume(srv.io), heartbeat(srv.io), server(srv) {
  wake.expires_at(asio::steady_timer::time_point::max());
  resume.expires_at(asio::steady_timer::time_point::max());
}

void connection::send(proto::message m) {
  // A heartbeat is not encoded here but queued as a request, so the writer stamps its send time
  // when the bytes actually leave.
  if (m.is<proto::heart_beat>()) queue(heartbeat_request{});
  else queue(proto::encode_message(m));
}
void connection::close() { queue(close_request{}); }
void connection::drop() { queue(drop_request{}); }

// Repeat calls return at once. Clearing `out` and cancelling the timers wakes the writer, a paused
// reader and the heartbeat loop, which then see `ended`; closing the socket fails any read or
// write in flight. Only upgraded connections change the counters, and the end hook runs outside
// the lock.
void test_server::impl::end(const std::shared_ptr<connection>& c) {
  if (c->ended) return;
  c->ended = true;
  c->out.clear();
  c->wake.cancel();
  c->resume.cancel();
  c->heartbeat.cancel();
  c->close_socket();
  std::erase(live, c);
  if (c->number == 0) return;  // never upgraded
  end_hook h;
  update([&] {
    --open;
    if (newest == c->number) {
      newest = 0;
      for (auto& other : live)
        if (other->number != 0) newest = other->number;
    }
    h = end_hook_;
  });
  if (h) h(c->number);
}

// The connection enters `live` before its coroutine starts, so stop can end it even during the TLS
// handshake or the HTTP requests. Nagle is turned off, so small frames are not held back.
awaitable<void> test_server::impl::accept_loop(tcp::acceptor& from, bool secure) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await from.async_accept(use_tuple);
    if (ec || stopping) co_return;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (secure) {
      SSL* ssl = SSL_new(tls->native_handle());
      if (!ssl) continue;  // out of memory: this client is refused, the next one may fit
      auto c = std::make_shared<stream_connection<tls_socket>>(*this, std::move(socket), ssl);
      live.push_back(c);
      asio::co_spawn(io, serve(std::move(c)), asio::detached);
    } else {
      auto c = std::make_shared<stream_connection<tcp::socket>>(*this, std::move(socket));
      live.push_back(c);
      asio::co_spawn(io, serve(std::move(c)), asio::detached);
    }
  }
}

std::optional<download_source> test_server::impl::find_download(const std::string& name) {
  // Named downloads win over the folder; a folder match is only a path here, and answer_download
  // turns a missing or non-regular file into a 404.
  std::lock_guard lock(mutex);
  if (auto it = downloads.find(name); it != downloads.end()) return it->second;
  if (download_dir.empty()) return std::nullopt;
  download_source s;
  s.path = download_dir + "/" + name;
  return s;
}

template <class Stream>
awaitable<bool> test_server::impl::answer_download(Stream& stream, const http_request& request) {
  // HTTP/1.1 keeps the connection unless the client says close; older versions keep it only with
  // keep-alive. The result is returned only if every write succeeded, so serve reads another
  // request or ends the connection.
  const bool keep = request.version == "HTTP/1.1" ? !request.has_token("connection", "close")
                                                   : request.has_token("connection", "keep-alive");
  const std::string connection_header = keep ? "keep-alive" : "close";
  const auto name = download_name(request.target);
  std::optional<download_source> source;
  if (name) source = find_download(*name);
  int fd = -1;
  std::uint64_t size = 0;
  if (source && !source->blob) {
    // A directory or other non-regular file is closed and treated as missing, so it gets a 404
    // rather than a body.
    fd = ::open(source->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) source.reset();
    else size = static_cast<std::uint64_t>(st.st_size);
  } else if (source) {
    size = source->blob->size();
  }
  // Every request target is logged, including 404s, 405s and paths that are not downloads.
  update([&] { download_log.push_back(request.target); });

  std::string head;
  // 405 needs a valid download name, so an unknown path with any method gets the 404. The 404 body
  // "Not Found\n" is the 10 bytes its Content-Length gives, and HEAD gets the 200 head with the
  // full size but no body.
  if (name && request.method != "GET" && request.method != "HEAD") {
    head = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\nConnection: " +
           connection_header + "\r\n\r\n";
  } else if (!source) {
    head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: " +
           connection_header + "\r\n\r\nNot Found\n";
  } else {
    head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
           "\r\nConnection: " + connection_header + "\r\n\r\n";
  }
  const bool body = source && request.method == "GET";
  // A blob of up to 64 KiB rides in the head's write and size is set to 0: for a 100-byte blob the
  // blob branch below is skipped, no file is open, and the last branch adds the 100 bytes to
  // download_bytes.
  if (body && source->blob && size <= 64 * 1024) {
    head += *source->blob;  // small: one write
    size = 0;
  }
  const asio::const_buffer head_bytes(head.data(), head.size());
  auto ec = co_await write_all(stream, head_bytes);
  if (!ec && body && source->blob && size > 0) {
    const asio::const_buffer blob(source->blob->data(), source->blob->size());
    ec = co_await write_all(stream, blob);
    if (!ec) download_bytes += size;
  } else if (!ec && body && fd >= 0) {
    // Streamed in pieces: a file of any size costs one buffer.
    std::vector<char> piece(read_chunk);
    std::uint64_t offset = 0;
    // pread at an explicit offset accepts short reads; the loop goes on until `size` bytes are
    // sent, so the body matches the Content-Length taken from fstat.
    while (offset < size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - offset));
      const auto got = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
      if (got <= 0) {
        // Setting eof also makes the result false, so the connection closes and the client sees a
        // body shorter than announced.
        ec = asio::error::eof;  // the file shrank: cut the response short
        break;
      }
      const asio::const_buffer part(piece.data(), static_cast<std::size_t>(got));
      ec = co_await write_all(stream, part);
      if (ec) break;
      offset += static_cast<std::uint64_t>(got);
      download_bytes += static_cast<std::uint64_t>(got);
    }
  } else if (body && source->blob) {
    download_bytes += source->blob->size();
  }
  if (fd >= 0) ::close(fd);
  co_return keep && !ec;
}

template <class Stream>
awaitable<void> test_server::impl::serve(std::shared_ptr<stream_connection<Stream>> c) {
  // Holding the impl keeps the io_context, mutex and counters alive for as long as this coroutine
  // runs.
  auto self = shared_from_this();
  if constexpr (std::is_same_v<Stream, tls_socket>) {
    constexpr auto as = qvx::detail::tls_io::side::server;
    // The handshake comes before any HTTP; if it fails or stop ends the connection meanwhile,
    // nothing was ever counted.
    auto ec = co_await c->stream.io.handshake(as);
    if (ec || c->ended) {
      end(c);
      co_return;
    }
  }
  // HTTP requests until an upgrade: downloads are answered on the same listener.
  proto::bytes rbuf(read_chunk);
  std::size_t begin = 0, end_at = 0;
  for (;;) {
    const std::string_view seen(reinterpret_cast<const char*>(rbuf.data()) + begin, end_at - begin);
    const auto stop = seen.find("\r\n\r\n");
    if (stop == std::string_view::npos) {
      // A head that reaches 64 KiB without its blank line ends the connection. Otherwise unparsed
      // bytes are moved to the front so each read gets the buffer's full remaining room.
      if (end_at - begin >= max_request_head) break;
      if (begin > 0) {
        std::memmove(rbuf.data(), rbuf.data() + begin, end_at - begin);
        end_at -= begin;
        begin = 0;
      }
      const std::span<std::uint8_t> room(rbuf.data() + end_at, rbuf.size() - end_at);
      auto [ec, n] = co_await read_some(c->stream, room);
      if (ec || c->ended) break;
      end_at += n;
      continue;
    }
    // The parsed head is consumed even when it fails to parse; a malformed request ends the
    // connection.
    const auto request = parse_request(seen.substr(0, stop + 4));
    begin += stop + 4;
    if (!request) break;
    // An Upgrade header naming websocket plus a key is enough to switch; the response carries the
    // accept value computed from the client's key.
    if (request->has_token("upgrade", "websocket") && !request->header("sec-websocket-key").empty()) {
      std::string response =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          websocket_accept(request->header("sec-websocket-key")) + "\r\n\r\n";
      const asio::const_buffer answer(response.data(), response.size());
      auto ec = co_await write_all(c->stream, answer);
      if (ec || c->ended) break;
      // Bytes already read past the request head, for example frames sent right after it, are
      // handed to the frame reader in the same buffer.
      co_await read_frames(c, rbuf, begin, end_at);
      co_return;
    }
    // A request without an upgrade is answered as a download; keep-alive loops back for the next
    // request on this connection.
    const bool keep = co_await answer_download(c->stream, *request);
    if (!keep || c->ended) break;
  }
  end(c);
}

template <class Stream>
awaitable<void> test_server::impl::read_frames(std::shared_ptr<stream_connection<Stream>> c, proto::bytes& rbuf,
                                               std::size_t begin, std::size_t end_at) {
  // A connection is numbered, counted open and made newest only here, at the upgrade, so the
  // counters reflect WebSocket sessions alone.
  update([&] {
    c->number = ++accepted;
    ++open;
    newest = c->number;
  });
  // The writer starts as the reader begins, so answers to the first frames have somewhere to go.
  asio::co_spawn(io, write_loop(c), asio::detached);

  proto::bytes fragments;  // a message in several frames
  bool in_message = false;
  for (;;) {
    // Every whole frame the buffer holds.
    while (!c->ended && reading) {
      const std::size_t avail = end_at - begin;
      std::uint8_t* p = rbuf.data() + begin;
      ws_frame_head head;
      // An incomplete head leaves the loop to read more bytes.
      if (!parse_frame_head(std::span<const std::uint8_t>(p, avail), head)) break;
      const bool fin = head.fin;
      const std::uint8_t opcode = head.opcode;
      const std::uint64_t len = head.length;
      // The reader stops and the writer sends Close 1002 and then ends the connection, since reply
      // is set.
      if (!head.masked || head.reserved != 0) {  // a client must mask and may not use extensions
        c->queue(close_request{1002, true});
        stop_reading(c);
        co_return;
      }
      // The limit covers a single frame and the fragments gathered so far, so a message split into
      // small frames cannot grow past max_message.
      if (len > options.max_message || (in_message && fragments.size() + len > options.max_message)) {
        c->queue(close_request{1009, true});
        stop_reading(c);
        co_return;
      }
      if (avail < head.size + len) {
        // A frame larger than the buffer moves its bytes to the front and grows the buffer to
        // exactly head plus payload, which then stays that size: a 1 MiB frame in the 256 KiB
        // buffer makes it 1 MiB plus the head.
        if (head.size + len > rbuf.size()) {
          std::memmove(rbuf.data(), p, avail);
          begin = 0;
          end_at = avail;
          rbuf.resize(head.size + len);
        }
        break;
      }
      std::uint8_t* payload = p + head.size;
      // The payload is unmasked where it lies, and `data` points into rbuf until the next
      // compaction or read.
      unmask(payload, static_cast<std::size_t>(len), head.mask);
      begin += head.size + len;
      const std::span<const std::uint8_t> data(payload, static_cast<std::size_t>(len));
      if (opcode == 0x8) {
        update([&] { ++closes; });
        // With our Close already sent, the client's Close is its answer; the writer has returned,
        // so the reader finishes TLS and ends the connection itself.
        if (c->close_sent) {
          // Our Close is answered: the writer is done, so the stream is ours.
          co_await finish_tls(c);
          end(c);
          co_return;
        }
        std::uint16_t code = 1000;
        // The client's code is read big-endian from the first two payload bytes and echoed; an
        // empty Close payload answers with 1000.
        if (data.size() >= 2) code = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        c->queue(close_request{code, true});
        stop_reading(c);
        co_return;
      }
      if (opcode == 0x9) {
        // A Ping gets a Pong with the same payload, through the queue so it follows frames already
        // queued; an unsolicited Pong is ignored.
        c->queue(pong_request{proto::bytes(data.begin(), data.end())});
        continue;
      }
      if (opcode == 0xA) continue;
      std::span<const std::uint8_t> whole = data;
      // A first frame without FIN starts `fragments`, continuations append, and the FIN frame
      // makes the whole message. A new data frame arriving mid-message clears what was gathered
      // and starts over. Control frames are handled above, so they may arrive between fragments.
      if (opcode == 0x0 || !fin || in_message) {
        if (opcode != 0x0) fragments.clear();
        fragments.insert(fragments.end(), data.begin(), data.end());
        in_message = !fin;
        if (!fin) continue;
        whole = fragments;
      }
      auto decoded = proto::decode_message(whole);
      // A message the codec cannot decode is counted and skipped; the connection stays open.
      if (!decoded) {
        update([&] { ++decode_errors; });
        continue;
      }
      handle(c, std::move(*decoded));
    }
    if (c->ended) break;
    // The batch hook runs after each buffer of frames is handled and before the next read, outside
    // the lock, so it may call back into the server.
    batch_hook after;
    {
      std::lock_guard lock(mutex);
      after = batch_hook_;
    }
    if (after) after();
    // While reading is paused, frames already in the buffer stay unparsed until set_reading(true)
    // cancels the resume timer.
    while (!reading && !c->ended) {
      c->resume.expires_at(asio::steady_timer::time_point::max());
      co_await c->resume.async_wait(use_tuple);
    }
    if (c->ended) break;
    // An empty buffer resets to the start; otherwise leftovers move to the front only when the
    // buffer's end is reached, so most reads need no copy.
    if (begin == end_at) begin = end_at = 0;
    if (end_at == rbuf.size()) {
      std::memmove(rbuf.data(), rbuf.data() + begin, end_at - begin);
      end_at -= begin;
      begin = 0;
    }
    const std::span<std::uint8_t> room(rbuf.data() + end_at, rbuf.size() - end_at);
    auto [ec, n] = co_await read_some(c->stream, room);
    // End of stream or an error ends the connection; the writer's queued frames are discarded.
    if (ec) break;
    end_at += n;
  }
  end(c);
}

template <class Stream>
awaitable<void> test_server::impl::finish_tls(std::shared_ptr<stream_connection<Stream>> c) {
  // A TLS server says close_notify after the closing handshake; the agent takes a
  // bare end of the TLS stream for a lost connection.
  if constexpr (std::is_same_v<Stream, tls_socket>) {
    // With the connection already ended, the socket is closed and there is nothing to shut down.
    if (c->ended) co_return;
    auto ec = co_await c->stream.io.shutdown();
    // Then, like any TLS server, wait for the client to finish (its close_notify
    // or the end of the stream), so our close never cuts what it still sends.
    std::array<std::uint8_t, 4096> drain;
    while (!ec && !c->ended) std::tie(ec, std::ignore) = co_await read_some(c->stream, drain);
  }
}

void test_server::impl::handle(const std::shared_ptr<connection>& c, proto::message m) {
  // The round trip is measured from the last heartbeat this connection's writer sent to this
  // heartbeat's arrival.
  if (m.is<proto::heart_beat>()) {
    const auto rtt = std::chrono::steady_clock::now() - c->last_heartbeat;
    update([&] {
      ++beats.answered;
      beats.last_rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
    });
  }
  message_hook h;
  hello_reply reply;
  const auto* hello = m.get_if<proto::agent_hello>();
  const bool login = hello && !hello->email.empty();
  // Data-channel messages are recorded only with record_data, while record_count counts them all.
  // Hello replies are chosen by connection number: with {redirect, ack}, connection 1 gets the
  // redirect and connections 2 and after get the ack; with no replies set the reply stays a
  // default hello_reply.
  update([&] {
    ++record_count;
    const bool data = m.is<proto::data_channel_data>() || m.is<proto::data_channel_data_udp>() ||
                      m.is<proto::data_channel_ack>();
    if (options.record && (options.record_data || !data))
      record.push_back(received_message{c->number, record.size(), m});
    h = hook;
    if (!c->hello_seen && m.is<proto::agent_hello>() && !replies.empty())
      reply = replies[std::min<std::size_t>(c->number - 1, replies.size() - 1)];
  });
  // A hook that returns true consumes the message; for a hello, hello_seen stays false, so a later
  // hello on the connection is still answered.
  if (h && h(*c, m)) return;
  if (c->hello_seen || !m.is<proto::agent_hello>()) return;
  c->hello_seen = true;
  using action = hello_reply::action;
  switch (reply.what) {
    case action::ack: {
      // An empty configured token for a hello with an email falls back to options.login_token.
      // Heartbeats start only when the ack is not followed by a close or drop.
      std::string token = reply.token.empty() && login ? options.login_token : reply.token;
      proto::message ack{proto::agent_ack{std::move(token)}};
      c->send(std::move(ack));
      c->acknowledged = true;
      if (reply.after == hello_reply::then::close) c->close();
      else if (reply.after == hello_reply::then::drop) c->queue(drop_request{});
      else start_heartbeats(c);
      break;
    }
    case action::redirect: {
      proto::message r{proto::redirect{reply.host_and_port}};
      c->send(std::move(r));
      break;
    }
    case action::error: {
      proto::error e;
      static_cast<proto::error_info&>(e) = reply.error;
      c->send(proto::message{std::move(e)});
      break;
    }
    case action::message: c->send(reply.other); break;
    case action::close: c->close(); break;
    case action::drop: c->drop(); break;
    case action::silence: break;
  }
}

template <class Stream>
awaitable<void> test_server::impl::write_loop(std::shared_ptr<stream_connection<Stream>> c) {
  auto self = shared_from_this();
  // Encoded once and shared by every connection's writer.
  static const auto beat = proto::encode_message(proto::message{proto::heart_beat{}});
  std::vector<out_item> batch;
  // One 10-byte head per batched item, enough for any server frame head, filled in place so
  // `buffers` can point at it until the write returns.
  std::vector<std::array<std::uint8_t, 10>> heads;
  std::vector<asio::const_buffer> buffers;
  batch.reserve(max_batch);
  heads.resize(max_batch);
  for (;;) {
    while (c->out.empty() && !c->ended) {
      c->wake.expires_at(asio::steady_timer::time_point::max());
      // writer_idle tells send_now that nothing is in flight and `out` is empty, so a direct
      // socket write cannot overtake queued frames.
      c->writer_idle = true;
      co_await c->wake.async_wait(use_tuple);
      c->writer_idle = false;
    }
    if (c->ended) co_return;
    // Every frame queued now, in order, in one write.
    batch.clear();
    buffers.clear();
    // Close, drop and end items stop the batch, so everything queued before them is written first
    // and they are handled alone below.
    while (!c->out.empty() && batch.size() < max_batch) {
      auto& front = c->out.front();
      if (std::holds_alternative<close_request>(front) || std::holds_alternative<drop_request>(front) ||
          std::holds_alternative<end_request>(front))
        break;
      batch.push_back(std::move(front));
      c->out.pop_front();
    }
    if (!batch.empty()) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        std::span<const std::uint8_t> payload;
        std::uint8_t opcode = 0x2;
        if (auto* bytes = std::get_if<proto::bytes>(&batch[i])) {
          payload = *bytes;
        } else if (auto* framed = std::get_if<framed_bytes>(&batch[i])) {
          // Already-framed bytes and frame runs go out as they are, with no head of their own.
          buffers.emplace_back(framed->bytes.data(), framed->bytes.size());
          continue;
        } else if (auto* run = std::get_if<frame_run>(&batch[i])) {
          buffers.emplace_back(run->bytes.data(), run->bytes.size());
          continue;
        } else if (auto* pong = std::get_if<pong_request>(&batch[i])) {
          payload = pong->payload;
          opcode = 0xA;
        } else {
          payload = beat;
          c->last_heartbeat = std::chrono::steady_clock::now();
          update([&] { ++beats.sent; });
        }
        // Every other item becomes one frame: binary for messages and heartbeats, Pong for ping
        // answers.
        const auto n = server_frame_head(opcode, payload.size(), heads[i].data());
        buffers.emplace_back(heads[i].data(), n);
        if (!payload.empty()) buffers.emplace_back(payload.data(), payload.size());
      }
      const auto ec = co_await write_all(c->stream, buffers);
      batch.clear();
      if (ec) {
        // The peer is gone. The reader may already have stopped at its Close and
        // left the rest to this writer: the connection ends here either way.
        end(c);
        co_return;
      }
      continue;
    }
    // Only close, drop or end items reach here, each alone at the queue front.
    auto item = std::move(c->out.front());
    c->out.pop_front();
    if (std::holds_alternative<drop_request>(item)) {
      // What was queued before has been written. Half a frame and then the end of
      // the stream: a connection lost mid-message, which a client cannot take for
      // an orderly end (a bare end of a plain stream would read as one).
      static constexpr std::uint8_t half_frame[] = {0x82, 0x05, 0x01};
      const asio::const_buffer half(half_frame, sizeof half_frame);
      co_await write_all(c->stream, half);
      // Shutting down only the send side leaves the socket readable, so the reader sees the
      // client's reaction or end before the connection ends.
      c->shutdown_send();
      stop_writing(c);
      co_return;
    }
    if (std::holds_alternative<end_request>(item)) {
      // A server process that died between two frames: the stream just ends.
      c->shutdown_send();
      stop_writing(c);
      co_return;
    }
    const auto close = std::get<close_request>(item);
    // The code is split into two big-endian bytes: 1002 gives 0x03 and 0xEA.
    std::array<std::uint8_t, 4> frame{0x88, 0x02, static_cast<std::uint8_t>(close.code >> 8),
                                      static_cast<std::uint8_t>(close.code)};
    // Set before writing, so a Close that arrives next is taken as the answer and send_now stops
    // writing directly.
    c->close_sent = true;
    const asio::const_buffer close_frame(frame.data(), frame.size());
    const auto ec = co_await write_all(c->stream, close_frame);
    // The writer ends the connection only when answering the client's Close; after a Close of our
    // own, it returns and the reader ends the connection once the answer or end of stream arrives.
    if (close.reply) {
      // The reader has stopped at the client's Close: the stream is the writer's.
      if (!ec) co_await finish_tls(c);
      end(c);
    }
    // Otherwise the reader sees the answer (or the end) and ends the connection.
    co_return;
  }
}

void test_server::impl::start_heartbeats(const std::shared_ptr<connection>& c) {
  // One loop per connection, and only for acknowledged connections with a nonzero interval.
  if (c->heartbeats_running || heartbeat_interval.count() == 0 || !c->acknowledged || c->ended) return;
  c->heartbeats_running = true;
  asio::co_spawn(io, heartbeat_loop(c), asio::detached);
}

awaitable<void> test_server::impl::heartbeat_loop(std::shared_ptr<connection> c) {
  auto self = shared_from_this();
  // A new nonzero interval takes effect after the current wait; setting zero cancels the timer and
  // the loop exits on the check after waking.
  while (!c->ended && heartbeat_interval.count() > 0) {
    c->heartbeat.expires_after(heartbeat_interval);
    co_await c->heartbeat.async_wait(use_tuple);
    if (c->ended || heartbeat_interval.count() == 0) break;
    c->send(proto::message{proto::heart_beat{}});
  }
  c->heartbeats_running = false;
}

// The accept loops are queued before the thread starts running the io_context; the thread holds
// its own shared_ptr to the impl.
test_server::test_server(test_server_options options) : impl_(std::make_shared<impl>(std::move(options))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(impl_->acceptor, false), asio::detached);
  if (impl_->tls_acceptor) asio::co_spawn(impl_->io, impl_->accept_loop(*impl_->tls_acceptor, true), asio::detached);
  impl_->thread = std::thread([st = impl_] { st->io.run(); });
}

test_server::~test_server() { stop(); }

void test_server::stop() {
  auto st = impl_;
  // After the first stop has joined the thread, later calls, including the destructor's, return
  // here.
  if (!st->thread.joinable()) return;
  // On the server's thread, the stop hook runs before the listeners close; `live` is copied
  // because end removes each connection from it.
  asio::post(st->io, [st] {
    std::function<void()> h;
    {
      std::lock_guard lock(st->mutex);
      h = std::move(st->stop_hook);
    }
    if (h) h();
    st->stopping = true;
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
    if (st->tls_acceptor) st->tls_acceptor->close(ignored);
    auto live = st->live;
    for (auto& c : live) st->end(c);
  });
  // With the work guard gone, io.run returns once every coroutine has finished, which ending all
  // connections brings about.
  st->work.reset();
  st->thread.join();
  // Hooks may hold references to the test's objects; let them go with the server.
  std::lock_guard lock(st->mutex);
  st->hook = nullptr;
  st->end_hook_ = nullptr;
  st->batch_hook_ = nullptr;
}

boost::asio::io_context& test_server::io_context() { return impl_->io; }

void test_server::on_stop(std::function<void()> hook) {
  impl_->update([&] { impl_->stop_hook = std::move(hook); });
}

// Runs `f` inline on the server's thread or once the thread is gone; otherwise posts it and waits,
// checking every 50 ms whether the io_context stopped without running it.
void test_server::run_on_server_thread(const std::function<void()>& f) {
  auto st = impl_;
  if (st->io.get_executor().running_in_this_thread() || !st->thread.joinable()) return f();
  std::promise<void> done;
  auto ready = done.get_future();
  asio::post(st->io, [&] { f(); done.set_value(); });
  // The thread may end before it runs the call (stop() from elsewhere): then
  // the io_context has stopped and the call is made here.
  while (ready.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (st->io.stopped()) {
      f();
      return;
    }
  }
}

// The TLS port is 0 without TLS, so the TLS host, URL and CA accessors give empty strings.
std::uint16_t test_server::port() const { return impl_->port; }
std::string test_server::host_port() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string test_server::url() const { return "http://" + host_port(); }
std::uint16_t test_server::tls_port() const { return impl_->tls_port; }
std::string test_server::tls_host_port() const {
  return impl_->tls_port ? "127.0.0.1:" + std::to_string(impl_->tls_port) : std::string();
}
std::string test_server::tls_url() const { return impl_->tls_port ? "https://" + tls_host_port() : std::string(); }
std::string test_server::ca_cert_pem() const { return impl_->ca_pem; }

void test_server::add_download(std::string name, std::string content) {
  // The content is held by a shared pointer, so a download in progress keeps its copy even if the
  // name is later replaced.
  auto blob = std::make_shared<const std::string>(std::move(content));
  impl_->update([&] { impl_->downloads[std::move(name)] = download_source{std::move(blob), {}}; });
}
void test_server::add_download_file(std::string name, std::string path) {
  impl_->update([&] { impl_->downloads[std::move(name)] = download_source{nullptr, std::move(path)}; });
}
void test_server::serve_download_dir(std::string dir) {
  impl_->update([&] { impl_->download_dir = std::move(dir); });
}
std::string test_server::download_url(std::string_view name) const {
  // TLS is preferred when enabled; the name is appended as given, without percent-encoding.
  return (impl_->tls_port ? tls_url() : url()) + "/download/" + std::string(name);
}
std::vector<std::string> test_server::download_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->download_log;
}
// Read without the lock: the counter is atomic and is added to as each piece is written.
std::uint64_t test_server::download_bytes() const { return impl_->download_bytes.load(); }

void test_server::set_hello_replies(std::vector<hello_reply> replies) {
  impl_->update([&] { impl_->replies = std::move(replies); });
}

void test_server::on_message(message_hook hook) {
  impl_->update([&] { impl_->hook = std::move(hook); });
}

void test_server::on_connection_end(end_hook hook) {
  impl_->update([&] { impl_->end_hook_ = std::move(hook); });
}

void test_server::on_batch_end(batch_hook hook) {
  impl_->update([&] { impl_->batch_hook_ = std::move(hook); });
}

void test_server::set_heartbeat_interval(std::chrono::milliseconds interval) {
  auto st = impl_;
  // Posted so the interval changes on the server's thread; zero cancels every heartbeat timer, a
  // nonzero value starts loops where none run.
  asio::post(st->io, [st, interval] {
    st->heartbeat_interval = interval;
    for (auto& c : st->live) {
      if (interval.count() == 0) c->heartbeat.cancel();
      else st->start_heartbeats(c);
    }
  });
}

bool test_server::send(proto::message m) { return send_to(0, std::move(m)); }

bool test_server::send_to(std::uint64_t connection, proto::message m) {
  // Number 0 means the newest connection. True means a target number was found, not that it is
  // still open: if it ended meanwhile, find fails on the server's thread and the message is
  // dropped.
  if (!m.is<proto::heart_beat>()) return send_encoded(connection, proto::encode_message(m));
  auto st = impl_;
  {
    std::lock_guard lock(st->mutex);
    if (connection == 0) connection = st->newest;
    if (connection == 0) return false;
  }
  st->run_here([st, connection] {
    if (auto c = st->find(connection)) c->send(proto::message{proto::heart_beat{}});
  });
  return true;
}

void test_server::impl::send_now(const std::shared_ptr<connection>& c, std::span<proto::bytes> payloads) {
  constexpr std::size_t most = 8;
  // Direct writes are allowed only with the writer idle, nothing queued, no Close sent and at most
  // 8 payloads; otherwise the payloads are queued so they cannot overtake earlier frames.
  if (!c->writer_idle || !c->out.empty() || c->ended || c->close_sent || payloads.size() > most) {
    for (auto& p : payloads) c->queue(std::move(p));
    return;
  }
  std::array<std::array<std::uint8_t, 10>, most> heads;
  std::array<iovec, 2 * most> pieces;
  std::size_t count = 0, total = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto n = server_frame_head(0x2, payloads[i].size(), heads[i].data());
    pieces[count++] = iovec{heads[i].data(), n};
    pieces[count++] = iovec{payloads[i].data(), payloads[i].size()};
    total += n + payloads[i].size();
  }
  const auto written = c->write_at_once(std::span<const iovec>(pieces.data(), count));
  if (written <= 0) {
    // TLS, a full socket, or one that failed: the writer takes them (and meets the
    // failure).
    for (auto& p : payloads) c->queue(std::move(p));
    return;
  }
  // A partial write keeps frame order: with two 100-byte payloads and heads of n bytes, a write of
  // n + 40 bytes queues bytes 40 to 99 of the first payload as framed bytes, then the second
  // payload as a frame of its own.
  if (static_cast<std::size_t>(written) == total) return;
  // The socket took part of it: the rest of the frame cut short goes first, as is,
  // then the frames not begun.
  std::size_t skip = static_cast<std::size_t>(written);
  framed_bytes rest;
  std::size_t i = 0;
  for (; i < count; ++i) {
    const std::size_t len = pieces[i].iov_len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    const auto* p = static_cast<const std::uint8_t*>(pieces[i].iov_base);
    rest.bytes.insert(rest.bytes.end(), p + skip, p + len);
    skip = 0;
    // A frame's head and payload are written together: finish this frame's pieces.
    if (i % 2 == 1) {
      ++i;
      break;
    }
  }
  if (!rest.bytes.empty()) c->queue(std::move(rest));
  for (std::size_t frame = i / 2; frame < payloads.size(); ++frame) c->queue(std::move(payloads[frame]));
}

void test_server::send_frames(std::uint64_t connection, std::shared_ptr<const void> owner,
                              std::span<const std::uint8_t> bytes) {
  // The bytes must already be whole frames and stay valid while `owner` is held; an unknown or
  // ended connection drops them.
  if (auto c = impl_->find(connection)) c->queue(frame_run{std::move(owner), bytes});
}

void test_server::send_encoded_now(std::uint64_t connection, std::span<proto::bytes> payloads) {
  auto st = impl_;
  // Off the server's thread, each payload goes through send_encoded and so through the queue.
  if (!st->io.get_executor().running_in_this_thread()) {
    for (auto& p : payloads) send_encoded(connection, std::move(p));
    return;
  }
  if (auto c = st->find(connection)) st->send_now(c, payloads);
}

bool test_server::send_encoded(std::uint64_t connection, std::vector<std::uint8_t> payload) {
  auto st = impl_;
  {
    std::lock_guard lock(st->mutex);
    // A number is resolved under the lock; queueing happens on the server's thread, inline when
    // called there.
    if (connection == 0) connection = st->newest;
    if (connection == 0) return false;
  }
  st->run_here([st, connection, p = std::move(payload)]() mutable {
    if (auto c = st->find(connection)) c->queue(std::move(p));
  });
  return true;
}

void test_server::close_connection() {
  auto st = impl_;
  asio::post(st->io, [st] {
    // The close, drop and end calls act on the newest upgraded connection still live; with none,
    // they do nothing.
    if (auto c = st->newest_live()) c->close();
  });
}

void test_server::drop_connection() {
  auto st = impl_;
  asio::post(st->io, [st] {
    if (auto c = st->newest_live()) c->drop();
  });
}

void test_server::end_connection() {
  auto st = impl_;
  asio::post(st->io, [st] {
    if (auto c = st->newest_live()) c->queue(end_request{});
  });
}

void test_server::set_reading(bool on) {
  auto st = impl_;
  asio::post(st->io, [st, on] {
    // Pausing takes effect at each reader's next batch boundary; resuming rings every connection's
    // resume timer.
    st->reading = on;
    if (on)
      for (auto& c : st->live) c->resume.cancel();
  });
}

std::vector<received_message> test_server::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->record;
}

std::size_t test_server::received_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->record_count;
}

std::optional<received_message> test_server::wait_for(const std::function<bool(const received_message&)>& match,
                                                      std::chrono::milliseconds limit, std::size_t from) const {
  // `match` runs under the lock over records from `from` on, each checked once; a final scan at
  // the deadline catches records added while waiting, and a copy of the first match is returned.
  std::unique_lock lock(impl_->mutex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t next = from;
  for (;;) {
    for (; next < impl_->record.size(); ++next)
      if (match(impl_->record[next])) return impl_->record[next];
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < impl_->record.size(); ++next)
        if (match(impl_->record[next])) return impl_->record[next];
      return std::nullopt;
    }
  }
}

bool test_server::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition usually reads the server through its own (locking) calls, so
    // it runs unlocked; the generation catches a change made meanwhile.
    const auto seen = impl_->generation;
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    // A wake without a new generation waits again; at the deadline the condition gets one last
    // unlocked check, whose value is returned.
    while (impl_->generation == seen)
      if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        return condition();
      }
  }
}

// Counts upgraded WebSocket connections, not HTTP-only ones, including those that have since
// ended.
std::size_t test_server::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}
std::size_t test_server::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}
std::uint64_t test_server::newest_connection() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->newest;
}
std::size_t test_server::decode_errors() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->decode_errors;
}
std::size_t test_server::closes_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closes;
}
test_server::heartbeat_stats test_server::heartbeats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->beats;
}

}  // namespace qvx::test
