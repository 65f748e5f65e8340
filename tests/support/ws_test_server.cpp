// The test server's transport side: a hand-written RFC 6455 server over plain and
// TLS streams, recording what clients send.

#include "tests/support/ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace qvx::test {

namespace asio = boost::asio;
using asio::awaitable;
using socket_t = asio::generic::stream_protocol::socket;
using tls_t = asio::ssl::stream<socket_t>;

namespace {
// Each await yields (error_code, result...) instead of throwing, so every read and write checks ec
// and ends the coroutine quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// Starts as a plain socket. For TLS, serve() moves it into `tls` and empties `plain`, so exactly
// one of them holds the stream. lowest() reaches the raw socket either way, and that is what
// serve() and stop() close.
struct connection {
  explicit connection(socket_t s) : plain(std::move(s)) {}
  std::optional<socket_t> plain;
  std::optional<tls_t> tls;
  socket_t& lowest() { return tls ? tls->next_layer() : *plain; }
};

// Held by shared_ptr by the server and by every coroutine, so coroutines still running after the
// server object is gone can use it. requests, frames, live and stopped are guarded by mutex; the
// counters are atomics read without the lock.
struct ws_test_server::state {
  state(asio::io_context& ctx, ws_server_options o) : io(ctx), options(std::move(o)) {}
  asio::io_context& io;
  ws_server_options options;
  std::optional<asio::ip::tcp::acceptor> tcp_acceptor;
  std::optional<asio::local::stream_protocol::acceptor> unix_acceptor;
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<ws_frame> frames;
  // weak_ptr, so ended connections are not kept alive; stop() locks the ones still running.
  std::vector<std::weak_ptr<connection>> live;
  std::atomic<std::uint64_t> frame_count{0}, payload_bytes{0};
  std::atomic<std::size_t> connections{0}, finished{0};
  // start_connection checks this under the mutex, so a socket accepted after stop() is closed
  // instead of served.
  bool stopped = false;
};

// SHA-1 of the key plus the fixed GUID from RFC 6455, base64 encoded. The buffer has room for
// 4*ceil(20/3)=28 characters plus the NUL that EVP_EncodeBlock writes; resizing to its return
// value drops that NUL.
std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out(4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// False means more bytes are needed, not that the frame is bad. size ends as the header length: 2,
// 4 or 10 bytes, plus 4 when masked. Example: 0x82 0x7E 0x01 0x00 gives fin, opcode 2, unmasked,
// length 256, size 4.
bool parse_frame_head(std::span<const std::uint8_t> bytes, ws_frame_head& head) {
  if (bytes.size() < 2) return false;
  const std::uint8_t* p = bytes.data();
  head.fin = p[0] & 0x80;
  head.reserved = p[0] & 0x70;
  head.opcode = p[0] & 0x0F;
  head.masked = p[1] & 0x80;
  head.length = p[1] & 0x7F;
  head.size = 2;
  if (head.length == 126) {
    if (bytes.size() < 4) return false;
    head.length = (std::uint64_t{p[2]} << 8) | p[3];
    head.size = 4;
  } else if (head.length == 127) {
    if (bytes.size() < 10) return false;
    head.length = 0;
    // The 64-bit length is big-endian, high byte first.
    for (int i = 0; i < 8; ++i) head.length = (head.length << 8) | p[2 + i];
    head.size = 10;
  }
  if (head.masked) {
    if (bytes.size() < head.size + 4) return false;
    std::memcpy(head.mask, p + head.size, 4);
    head.size += 4;
  }
  return true;
}

// Server frames are never masked, so only the length form varies: under 126 fits in the second
// byte, up to 65535 uses 126 plus two bytes, and anything larger uses 127 plus eight. out must
// hold 10 bytes. Example: n=300 writes 126, 1, 44 and returns 4.
std::size_t server_frame_head(std::uint8_t opcode, std::uint64_t n, std::uint8_t* out, bool fin) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
  if (n < 126) {
    out[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  if (n <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  return 10;
}

std::vector<std::uint8_t> server_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                       bool fin) {
  std::uint8_t head[10];
  const auto n = server_frame_head(opcode, payload.size(), head, fin);
  std::vector<std::uint8_t> out(head, head + n);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> server_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
  return server_frame(
      opcode, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), fin);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Scans the header lines after the request line and stops at the blank line or at an unterminated
// line. It returns the first header whose name matches, with surrounding spaces trimmed, or empty.
// Only the request side is lowercased, so `name` must already be lower case.
std::string header_value(std::string_view request, std::string_view name) {
  std::size_t pos = request.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < request.size()) {
    const auto start = pos + 2;
    const auto end = request.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    const auto line = request.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == name) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
    pos = end;
  }
  return {};
}

template <class Stream>
awaitable<void> serve_stream(std::shared_ptr<ws_test_server::state> st, Stream& stream) {
  const auto& opt = st->options;
  // The upgrade request, up to its empty line.
  std::string request;
  // One buffer holds the handshake and then the frames; bytes after the blank line stay in [begin,
  // end), so frames sent together with the upgrade are kept.
  std::vector<std::uint8_t> rbuf(256 * 1024);
  std::size_t begin = 0, end = 0;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(rbuf.data() + end, rbuf.size() - end),
                                                   use_tuple);
    if (ec) co_return;
    end += n;
    const std::string_view seen(reinterpret_cast<const char*>(rbuf.data()), end);
    const auto stop = seen.find("\r\n\r\n");
    if (stop != std::string_view::npos) {
      request.assign(seen.substr(0, stop + 4));
      begin = stop + 4;
      break;
    }
    // A request that fills the whole 256 KiB without a blank line ends the connection.
    if (end == rbuf.size()) co_return;
  }
  {
    std::lock_guard lock(st->mutex);
    st->requests.push_back(request);
  }
  // Returning here lets serve() close the socket: the request is recorded but gets no answer.
  if (opt.fault == handshake_fault::close_mid_handshake) co_return;
  if (opt.fault == handshake_fault::silent) {
    // Keep the connection open without a word until the client gives up.
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(rbuf), use_tuple);
      if (ec) co_return;
    }
  }
  const std::string key = header_value(request, "sec-websocket-key");
  std::string response;
  if (opt.fault == handshake_fault::status_200) {
    response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  } else {
    // Hashing an altered key makes the client's Sec-WebSocket-Accept check fail.
    const std::string accept = websocket_accept(
        opt.fault == handshake_fault::wrong_accept ? key + "x" : key);
    response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept + "\r\n";
    if (opt.fault == handshake_fault::unrequested_subprotocol)
      response += "Sec-WebSocket-Protocol: chat\r\n";
    response += "\r\n";
  }
  // The script bytes go out in the same write as the response, so the client can read them
  // together with the handshake.
  std::vector<std::uint8_t> first(response.begin(), response.end());
  first.insert(first.end(), opt.script.begin(), opt.script.end());
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(first), use_tuple); ec)
    co_return;
  if (opt.after == after_script::close_socket) co_return;  // the caller closes the socket
  // Waits for an error on the raw socket, reading and writing nothing, until the peer or stop()
  // ends it.
  if (opt.after == after_script::stall) {
    socket_t* lowest = nullptr;
    if constexpr (std::is_same_v<Stream, tls_t>) lowest = &stream.next_layer();
    else lowest = &stream;
    co_await lowest->async_wait(socket_t::wait_error, use_tuple);
    co_return;
  }
  // On a TLS stream tls_shutdown sends close_notify; on a plain stream it ends the connection like
  // close_socket.
  if constexpr (std::is_same_v<Stream, tls_t>) {
    if (opt.after == after_script::tls_shutdown) {
      co_await stream.async_shutdown(use_tuple);
      co_return;
    }
  } else if (opt.after == after_script::tls_shutdown) {
    co_return;
  }
  if (opt.fault != handshake_fault::none) {
    // The client refuses this answer; wait for it to hang up.
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(rbuf), use_tuple);
      if (ec) co_return;
    }
  }

  // Frames until the client closes.
  std::vector<std::uint8_t> out;
  for (;;) {
    // Parse as many whole frames as the buffer holds.
    for (;;) {
      const std::uint8_t* p = rbuf.data() + begin;
      ws_frame_head head;
      if (!parse_frame_head(std::span(p, end - begin), head)) break;
      const bool fin = head.fin;
      const std::uint8_t opcode = head.opcode;
      const bool masked = head.masked;
      const std::uint64_t len = head.length;
      // A length above 2^30 bytes ends the connection instead of growing the buffer.
      if (len > (std::uint64_t{1} << 30)) co_return;  // nonsense from a broken client
      // For a partial frame the buffer grows to the whole frame plus 4096 bytes; resize keeps the
      // held bytes, and the compaction below moves them to the front.
      if (end - begin < head.size + len) {
        if (head.size + len > rbuf.size()) rbuf.resize(head.size + len + 4096);
        break;
      }
      ws_frame frame{fin, opcode, masked, {}};
      const std::uint8_t* payload = p + head.size;
      st->frame_count.fetch_add(1, std::memory_order_relaxed);
      st->payload_bytes.fetch_add(len, std::memory_order_relaxed);
      // The payload is copied and unmasked only when it is recorded, when it is a control frame
      // (opcode 8 or higher), or when it is echoed; otherwise only the counters see the frame.
      const bool need_payload = opt.record_payloads || opcode >= 0x8 || (opt.echo && opcode == 0x2);
      if (need_payload) {
        frame.payload.assign(payload, payload + len);
        // Unmasking XORs byte i with mask[i mod 4].
        if (masked)
          for (std::size_t i = 0; i < len; ++i) frame.payload[i] ^= head.mask[i & 3];
      }
      begin += head.size + len;
      // Control frames are always recorded; data frames only with record_payloads.
      if (opt.record_payloads || opcode >= 0x8) {
        std::lock_guard lock(st->mutex);
        st->frames.push_back(frame);
      }
      out.clear();
      // A ping gets a pong with the same payload.
      if (opcode == 0x9) {
        out = server_frame(0xA, frame.payload);
      } else if (opcode == 0x8) {
        // The Close reply echoes at most the first two bytes (the status code). The coroutine then
        // returns, and serve() closes the socket without reading more.
        const auto code = std::span(frame.payload).first(std::min<std::size_t>(2, frame.payload.size()));
        out = server_frame(0x8, code);
        co_await asio::async_write(stream, asio::buffer(out), use_tuple);
        co_return;
      } else if (opt.echo && opcode == 0x2) {
        out = server_frame(0x2, frame.payload);
      }
      if (!out.empty()) {
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple); ec)
          co_return;
      }
    }
    // Moves the unparsed tail to the front, so the next read appends after it and begin stays 0
    // until frames are consumed.
    if (begin > 0) {
      std::memmove(rbuf.data(), rbuf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(rbuf.data() + end, rbuf.size() - end),
                                                   use_tuple);
    if (ec) co_return;
    end += n;
  }
}

// A failed TLS handshake skips serving. In every case the raw socket is closed and finished is
// incremented, so finished also counts connections whose handshake failed.
awaitable<void> serve(std::shared_ptr<ws_test_server::state> st, std::shared_ptr<connection> c) {
  if (st->tls) {
    c->tls.emplace(std::move(*c->plain), *st->tls);
    c->plain.reset();
    auto [ec] = co_await c->tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (!ec) co_await serve_stream(st, *c->tls);
  } else {
    co_await serve_stream(st, *c->plain);
  }
  boost::system::error_code ignored;
  c->lowest().close(ignored);
  st->finished.fetch_add(1);
}

// The connection is registered in live under the lock before the coroutine is spawned, so stop()
// either closes it or the stopped check rejects it; connections counts only registered ones.
void start_connection(const std::shared_ptr<ws_test_server::state>& st, socket_t socket) {
  auto c = std::make_shared<connection>(std::move(socket));
  {
    std::lock_guard lock(st->mutex);
    if (st->stopped) return;
    st->live.push_back(c);
  }
  st->connections.fetch_add(1);
  asio::co_spawn(st->io, serve(st, std::move(c)), asio::detached);
}

// Ends at the first accept error, which is what closing the acceptor in stop() produces.
template <class Acceptor>
awaitable<void> accept_loop(std::shared_ptr<ws_test_server::state> st, Acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    start_connection(st, socket_t(std::move(socket)));
  }
}

}  // namespace

// The TLS files are loaded through asio's throwing overloads. A leftover Unix socket path is
// unlinked before bind; a path that starts with NUL is in the abstract namespace and has no file.
// TCP binds port 0 on loopback so the OS picks a free port, which is then read back.
ws_test_server::ws_test_server(asio::io_context& io, ws_server_options options)
    : state_(std::make_shared<state>(io, std::move(options))) {
  auto& st = *state_;
  if (st.options.kind == listen_kind::tls) {
    st.tls.emplace(asio::ssl::context::tls_server);
    st.tls->use_certificate_chain_file(st.options.cert_file);
    st.tls->use_private_key_file(st.options.key_file, asio::ssl::context::pem);
    if (!st.options.tls13_suites.empty())
      SSL_CTX_set_ciphersuites(st.tls->native_handle(), st.options.tls13_suites.c_str());
  }
  if (st.options.kind == listen_kind::unix_socket) {
    if (!st.options.unix_path.empty() && st.options.unix_path.front() != '\0')
      ::unlink(st.options.unix_path.c_str());
    st.unix_acceptor.emplace(io, asio::local::stream_protocol::endpoint(st.options.unix_path));
    asio::co_spawn(io, accept_loop(state_, *st.unix_acceptor), asio::detached);
  } else {
    st.tcp_acceptor.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    st.port = st.tcp_acceptor->local_endpoint().port();
    asio::co_spawn(io, accept_loop(state_, *st.tcp_acceptor), asio::detached);
  }
}

ws_test_server::~ws_test_server() { stop(); }

// Closing the acceptors and the remaining sockets makes pending operations fail, and the
// coroutines end on the io_context's thread. This call does not wait for them, so finished can lag
// behind. A second call finds an empty list.
void ws_test_server::stop() {
  auto& st = *state_;
  std::vector<std::weak_ptr<connection>> live;
  {
    std::lock_guard lock(st.mutex);
    st.stopped = true;
    live.swap(st.live);
  }
  boost::system::error_code ignored;
  if (st.tcp_acceptor) st.tcp_acceptor->close(ignored);
  if (st.unix_acceptor) st.unix_acceptor->close(ignored);
  for (auto& w : live)
    if (auto c = w.lock()) c->lowest().close(ignored);
}

std::uint16_t ws_test_server::port() const { return state_->port; }

// For a Unix socket this is the path itself, not a host and port.
std::string ws_test_server::host_port() const {
  if (state_->options.kind == listen_kind::unix_socket) return state_->options.unix_path;
  return "127.0.0.1:" + std::to_string(state_->port);
}

std::vector<std::string> ws_test_server::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<ws_frame> ws_test_server::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::uint64_t ws_test_server::frame_count() const { return state_->frame_count.load(); }
std::uint64_t ws_test_server::payload_bytes() const { return state_->payload_bytes.load(); }
std::size_t ws_test_server::connections() const { return state_->connections.load(); }
std::size_t ws_test_server::finished() const { return state_->finished.load(); }

}  // namespace qvx::test
