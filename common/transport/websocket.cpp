// The WebSocket client over a plain or TLS stream. The opening handshake uses
// Beast's HTTP parser; frames are our own both ways: written one contiguous buffer
// per frame (or per gathered batch), and read by ws_frame_reader from one buffer that
// a single read fills with as many frames as the stream holds.

// Every sent byte passes the masking loop; let the compiler vectorise it.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include "common/transport/websocket.hpp"

#include "common/async/notify.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/protocol/codec.hpp"
#include "common/random_bytes.hpp"
#include "common/transport/detail/tls_io.hpp"
#include "common/transport/detail/tls_stream_impl.hpp"
#include "common/transport/timeout.hpp"
#include "common/transport/ws_frames.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace qvx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

constexpr std::string_view target_ws = "quorvex_common::transport::websocket";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using socket_t = unix_tcp_stream::socket_type;
using tls_t = detail::tls_io;

constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string accept_for(std::string_view key) {
  std::string text(key);
  text += accept_guid;
  return base64_encode(sha1(text));
}

}  // namespace

struct websocket_connection::impl : std::enable_shared_from_this<impl> {
  template <class Stream>
  impl(Stream&& s, stream_kind k, const ws_limits& limits)
      : stream(std::forward<Stream>(s)),
        reader(limits.max_message, limits.read_buffer, limits.max_frame),
        kind(k),
        timer(lowest().get_executor()) {
    // Reads and writes are tried at once and waited for only when the socket is not
    // ready (see read_some and write_raw).
    boost::system::error_code ignored;
    lowest().non_blocking(true, ignored);
  }

  std::variant<socket_t, tls_t> stream;
  ws_frame_reader reader;
  // Frames are built here: each header, then its payload masked in place.
  std::vector<std::uint8_t> frame;
  // Masking keys, drawn from the kernel's generator a batch at a time: one system
  // call per 128 frames.
  std::array<std::uint8_t, 512> keys{};
  std::size_t keys_used = sizeof(keys);
  stream_kind kind;
  asio::steady_timer timer;
  std::chrono::milliseconds read_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds write_limit{std::chrono::seconds(60)};
  // The limits of the pending read and the pending write (they may overlap: a
  // reader may wait while a message is sent). One watchdog timer sleeps until the
  // earliest deadline; arming and disarming only update these fields, so a message
  // costs no timer system call.
  struct deadline {
    bool pending = false;
    bool expired = false;
    std::chrono::steady_clock::time_point at;
  };
  deadline rd, wr;
  bool watchdog_waiting = false;
  std::uint64_t watchdog_generation = 0;
  // Frames go out one whole write at a time: senders may overlap, and the receiver
  // writes the Pong to a Ping.
  bool writing = false;
  bool close_sent = false;  // under the writer lock
  async::notify writer_done;

  awaitable<boost::system::error_code> acquire_writer() {
    for (;;) {
      const auto ticket = writer_done.prepare();
      if (!writing) {
        writing = true;
        co_return boost::system::error_code{};
      }
      auto [ec] = co_await writer_done.async_wait(ticket, use_tuple);
      if (ec) co_return ec;
    }
  }
  struct writer_lock {
    impl* owner;
    explicit writer_lock(impl* c) : owner(c) {}
    writer_lock(const writer_lock&) = delete;
    writer_lock& operator=(const writer_lock&) = delete;
    ~writer_lock() {
      owner->writing = false;
      owner->writer_done.notify_all();
    }
  };

  socket_t& lowest() {
    if (auto* p = std::get_if<socket_t>(&stream)) return *p;
    return std::get<tls_t>(stream).socket();
  }

  // Frames are built one after the other in `frame`, each header right before its
  // payload, so any number of them leave as one contiguous buffer.
  std::size_t frame_used = 0;

  // Appends a final frame of `opcode` with `n` payload bytes that `fill` writes at
  // the pointer it is given; the payload is masked in place afterwards.
  template <class Fill>
  void append_frame(std::uint8_t opcode, std::size_t n, Fill&& fill) {
    const std::size_t len_bytes = n < 126 ? 0 : n < 65536 ? 2 : 8;
    const std::size_t header = 2 + len_bytes + 4;
    if (frame.size() < frame_used + header + n) frame.resize(frame_used + header + n);
    std::uint8_t* h = frame.data() + frame_used;
    std::uint8_t* payload = h + header;
    fill(payload);
    h[0] = static_cast<std::uint8_t>(0x80 | opcode);
    if (len_bytes == 0) {
      h[1] = static_cast<std::uint8_t>(0x80 | n);
    } else if (len_bytes == 2) {
      h[1] = 0x80 | 126;
      h[2] = static_cast<std::uint8_t>(n >> 8);
      h[3] = static_cast<std::uint8_t>(n);
    } else {
      h[1] = 0x80 | 127;
      for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
    }
    if (keys_used + 4 > keys.size()) {
      if (!fill_random(keys)) {
        // Masking only hides the payload from confused intermediaries; any key works.
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i] ^= static_cast<std::uint8_t>(i * 131 + 7);
      }
      keys_used = 0;
    }
    std::uint8_t* key = payload - 4;
    std::memcpy(key, keys.data() + keys_used, 4);
    keys_used += 4;
    mask(payload, n, key);
    frame_used += header + n;
  }

  asio::const_buffer take_frames() {
    const asio::const_buffer out(frame.data(), frame_used);
    frame_used = 0;
    return out;
  }

  static void mask(std::uint8_t* p, std::size_t n, const std::uint8_t* key) noexcept {
    std::uint32_t k32;
    std::memcpy(&k32, key, 4);
    const std::uint64_t k64 = (static_cast<std::uint64_t>(k32) << 32) | k32;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= k64;
      std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i) p[i] ^= key[i & 3];
  }

  // Writes one whole frame (or any bytes) to the stream: over TLS, all of it as
  // records that leave in one write. What the socket takes at once is written
  // here, without a round through the scheduler; only the rest waits.
  awaitable<boost::system::error_code> write_raw(asio::const_buffer bytes) {
    if (auto* p = std::get_if<socket_t>(&stream)) {
      boost::system::error_code ec;
      while (bytes.size() > 0) {
        const std::size_t n = p->write_some(bytes, ec);
        if (ec) break;
        bytes += n;
      }
      if (!ec || bytes.size() == 0) co_return boost::system::error_code{};
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      std::tie(ec, std::ignore) = co_await asio::async_write(*p, bytes, use_tuple);
      co_return ec;
    }
    const std::span<const std::uint8_t> span(static_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    co_return co_await std::get<tls_t>(stream).write_all(span);
  }

  // Bytes the socket holds are read here at once; only an empty socket is waited
  // for. The wait is a read into `room` (the reader's own buffer), which the
  // reactor tries first and then leaves armed: unlike a bare wait for readability,
  // it costs no system call to re-arm. After a read that did not fill the room the
  // socket was empty, so the next read starts with that wait.
  bool drained = false;
  // The last read took less than its room: the stream (and the TLS library) held
  // no more then.
  bool read_short = false;
  awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> room) {
    auto* p = std::get_if<socket_t>(&stream);
    if (!p) {
      auto [tec, tn] = co_await std::get<tls_t>(stream).read_some(room);
      read_short = !tec && tn < room.size();
      co_return std::tuple{tec, tn};
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    if (!drained) {
      n = p->read_some(asio::buffer(room.data(), room.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) drained = true;
    }
    if (drained) {
      const asio::mutable_buffer into(room.data(), room.size());
      std::tie(ec, n) = co_await p->async_read_some(into, use_tuple);
    }
    drained = !ec && n < room.size();
    read_short = drained;
    co_return std::tuple{ec, n};
  }

  void arm(deadline& d, std::chrono::milliseconds limit) {
    d.pending = true;
    d.expired = false;
    d.at = std::chrono::steady_clock::now() + limit;
    kick();
  }
  // True when the operation was ended by its limit.
  bool disarm(deadline& d) {
    d.pending = false;
    return d.expired;
  }

  void kick() {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const deadline* d : {&rd, &wr})
      if (d->pending && (!next || d->at < *next)) next = d->at;
    if (!next) return;  // a waiting watchdog finds nothing due and stops
    if (watchdog_waiting && timer.expiry() <= *next) return;
    watchdog_waiting = true;
    timer.expires_at(*next);  // cancels an older, later wait: its handler is stale
    const auto gen = ++watchdog_generation;
    timer.async_wait([weak = weak_from_this(), gen](boost::system::error_code) {
      auto self = weak.lock();
      if (!self || self->watchdog_generation != gen) return;
      self->on_watchdog();
    });
  }

  // Expiry cancels the socket, which ends the pending operations; the connection is
  // unusable afterwards.
  void on_watchdog() {
    watchdog_waiting = false;
    const auto now = std::chrono::steady_clock::now();
    bool fire = false;
    for (deadline* d : {&rd, &wr}) {
      if (d->pending && d->at <= now) {
        d->expired = true;
        fire = true;
      }
    }
    if (fire) {
      boost::system::error_code ignored;
      lowest().cancel(ignored);
    }
    kick();
  }
};

// ---- transport ----------------------------------------------------------------

const tcp_transport& websocket_transport::tcp() const noexcept {
  if (auto* t = std::get_if<tcp_transport>(&stream)) return *t;
  return std::get<tls_transport>(stream).tcp;
}

result<std::shared_ptr<const websocket_transport>> build_transport(const transport_config& config) {
  auto build = [&]() -> result<std::shared_ptr<const websocket_transport>> {
    if (!config.websocket) return error("Missing websocket config");
    auto t = std::make_shared<websocket_transport>();
    t->connect_timeout_secs = config.tcp.connect_timeout_secs;
    if (!config.websocket->tls) {
      t->stream = new_tcp_transport(config.tcp);
    } else {
      tcp_transport tcp = new_tcp_transport(config.tcp);
      if (!config.tls) return error("Missing tls config");
      auto connector = make_tls_connector(*config.tls);
      if (!connector) return std::move(connector).error();
      t->stream = tls_transport{std::move(tcp), *config.tls, std::move(*connector)};
    }
    return std::shared_ptr<const websocket_transport>(std::move(t));
  };
  return with_context(build(), "Failed to create the transport");
}

std::string websocket_url(std::string_view host_port) {
  return fmt::format("wss://{}/endpoint/v3", host_port);
}

// ---- connection ---------------------------------------------------------------

websocket_connection::websocket_connection(std::shared_ptr<impl> p) : impl_(std::move(p)) {}
websocket_connection::websocket_connection(websocket_connection&&) noexcept = default;

// A pending operation keeps the state alive until it unwinds; closing the socket
// ends it at once.
static void drop_connection(const std::shared_ptr<websocket_connection::impl>& c) {
  if (!c) return;
  boost::system::error_code ignored;
  c->lowest().close(ignored);
}

websocket_connection& websocket_connection::operator=(websocket_connection&& other) noexcept {
  if (this != &other) {
    drop_connection(impl_);
    impl_ = std::move(other.impl_);
  }
  return *this;
}
websocket_connection::~websocket_connection() { drop_connection(impl_); }

stream_kind websocket_connection::kind() const noexcept { return impl_->kind; }
bool websocket_connection::is_tls() const noexcept { return impl_->stream.index() == 1; }

void websocket_connection::tune_socket(const socket_options& opts) {
  qvx::tune_socket(impl_->lowest().native_handle(), impl_->kind, opts);
}

void websocket_connection::set_io_limits(std::chrono::milliseconds read,
                                         std::chrono::milliseconds write) {
  impl_->read_limit = read;
  impl_->write_limit = write;
}

// Writes the frames built in the connection's buffer, under the writer lock.
static awaitable<result<void>> write_built_frames(std::shared_ptr<websocket_connection::impl> keep) {
  auto& c = *keep;
  c.arm(c.wr, c.write_limit);
  const auto bytes = c.take_frames();
  const auto ec = co_await c.write_raw(bytes);
  const bool timed_out = c.disarm(c.wr);
  if (timed_out)
    co_return error(fmt::format("Timeout writing message after {} seconds",
                                std::chrono::duration_cast<std::chrono::seconds>(c.write_limit).count()));
  if (ec) co_return error(ec).context("Failed to send WebSocket message");
  co_return result<void>{};
}

// The Pong to a Ping, with the Ping's payload, written from inside the receive.
static awaitable<result<void>> send_pong(std::shared_ptr<websocket_connection::impl> keep,
                                         std::span<const std::uint8_t> payload) {
  auto& c = *keep;
  // Copied first: the payload lives in the reader's buffer, and the wait for the
  // writer lets nothing else read, but the copy keeps that an easy truth.
  std::array<std::uint8_t, 125> body{};
  const std::size_t n = std::min(payload.size(), body.size());
  std::memcpy(body.data(), payload.data(), n);
  if (auto ec = co_await c.acquire_writer(); ec) co_return error(ec).context("Failed to send pong");
  const websocket_connection::impl::writer_lock lock{&c};
  c.append_frame(0xA, n, [&](std::uint8_t* p) {
    if (n) std::memcpy(p, body.data(), n);
  });
  auto sent = co_await write_built_frames(keep);
  if (!sent) co_return std::move(sent.error()).context("Failed to send pong");
  co_return result<void>{};
}

// One Close frame per connection, with `code` (none or two bytes) as its payload: a
// second call, whether the session's close after the server's or the other way
// round, writes nothing.
static awaitable<result<void>> send_close(std::shared_ptr<websocket_connection::impl> keep,
                                          std::span<const std::uint8_t> code) {
  auto& c = *keep;
  if (auto ec = co_await c.acquire_writer(); ec) co_return error(ec).context("Failed to close WebSocket stream");
  const websocket_connection::impl::writer_lock lock{&c};
  if (c.close_sent) co_return result<void>{};
  c.close_sent = true;
  c.append_frame(0x8, code.size(), [&](std::uint8_t* p) {
    if (!code.empty()) std::memcpy(p, code.data(), code.size());
  });
  c.arm(c.wr, c.write_limit);
  const auto bytes = c.take_frames();
  auto ec = co_await c.write_raw(bytes);
  if (c.disarm(c.wr)) ec = asio::error::timed_out;
  if (ec) co_return error(ec).context("Failed to close WebSocket stream");
  co_return result<void>{};
}

bool websocket_connection::holds_input() const noexcept {
  return impl_ && (impl_->reader.mid_message() || !impl_->read_short);
}

bool websocket_connection::holds_message() const noexcept { return impl_ && impl_->reader.holds_data_frame(); }

awaitable<result<std::optional<std::span<const std::uint8_t>>>> websocket_connection::recv_binary() {
  const auto keep = impl_;  // the connection may be dropped while this waits
  impl& c = *keep;
  const auto read_timeout = [&] {
    return error(fmt::format("Timeout reading message after {} seconds",
                             std::chrono::duration_cast<std::chrono::seconds>(c.read_limit).count()));
  };
  for (;;) {
    auto ev = c.reader.next();
    if (!ev) {
      c.disarm(c.rd);
      co_return error(fmt::format("WebSocket error: {}", ev.error().message()));
    }
    const auto what = ev->what;
    if (what == ws_event::kind::need_more) {
      // The limit runs from the first read of this receive; a message already held
      // costs no clock.
      if (!c.rd.pending) c.arm(c.rd, c.read_limit);
      const auto room = c.reader.prepare();
      auto [ec, n] = co_await c.read_some(room);
      if (c.rd.expired) {
        c.disarm(c.rd);
        co_return read_timeout();
      }
      c.reader.commit(n);
      if (n > 0 && !ec) continue;
      c.disarm(c.rd);
      // Only the server's Close frame ends a connection in order. A stream that
      // simply ends (a restarted server, a balancer that dropped us) is a lost
      // connection, so the session reconnects instead of taking it for a goodbye.
      if (ec == asio::error::eof && c.reader.mid_message())
        co_return error("WebSocket error: the stream ended inside a message");
      if (ec == asio::error::eof || !ec) co_return error("WebSocket error: the stream ended without a Close frame");
      co_return error(fmt::format("WebSocket error: {}", describe(ec)));
    }
    if (what == ws_event::kind::ping || what == ws_event::kind::pong) {
      // A control frame shows the server alive: the wait for a message starts again.
      if (c.rd.pending) c.arm(c.rd, c.read_limit);
      if (what == ws_event::kind::pong) {
        QVX_DEBUG(target_ws, "Received pong");
        continue;
      }
      QVX_DEBUG(target_ws, "Received ping, sending pong");
      auto ponged = co_await send_pong(keep, ev->payload);
      if (!ponged) {
        c.disarm(c.rd);
        co_return std::move(ponged).error();
      }
      continue;
    }
    c.disarm(c.rd);
    if (what == ws_event::kind::close) {
      QVX_DEBUG(target_ws, "WebSocket connection closed");
      // The closing handshake: the server's Close is answered with its own code,
      // and the session's close that follows writes nothing more. A failure is
      // of no consequence: the connection is over either way.
      const auto code = ev->payload.first(std::min<std::size_t>(ev->payload.size(), 2));
      std::array<std::uint8_t, 2> echo{};
      std::copy(code.begin(), code.end(), echo.begin());
      (void)co_await send_close(keep, std::span<const std::uint8_t>(echo.data(), code.size()));
      co_return std::nullopt;
    }
    if (what == ws_event::kind::text) {
      QVX_ERROR(target_ws, "Received unexpected text message");
      co_return error("Unexpected text message received");
    }
    co_return ev->payload;
  }
}

awaitable<result<void>> websocket_connection::send_binary(std::span<const std::uint8_t> payload) {
  const auto keep = impl_;  // the connection may be dropped while this waits
  impl& c = *keep;
  if (auto ec = co_await c.acquire_writer(); ec)
    co_return error(ec).context("Failed to send WebSocket message");
  const impl::writer_lock lock{&c};
  c.append_frame(0x2, payload.size(), [&](std::uint8_t* p) {
    if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  });
  co_return co_await write_built_frames(keep);
}

awaitable<result<void>> websocket_connection::send_messages(std::span<const proto::message> msgs) {
  const auto keep = impl_;  // the connection may be dropped while this waits
  impl& c = *keep;
  if (auto ec = co_await c.acquire_writer(); ec)
    co_return error(ec).context("Failed to send WebSocket message");
  const impl::writer_lock lock{&c};
  // Each encoded straight into its frame, behind the room for its header.
  for (const auto& m : msgs)
    c.append_frame(0x2, proto::encoded_size(m), [&](std::uint8_t* p) { proto::encode_message_to(m, p); });
  co_return co_await write_built_frames(keep);
}

awaitable<result<void>> websocket_connection::close() {
  QVX_DEBUG(target_ws, "Closing WebSocket stream");
  QVX_DEBUG(target_ws, "Closing WebSocket connection");
  // Without a payload; nothing waits for the server's answer.
  co_return co_await send_close(impl_, {});
}

// ---- opening handshake --------------------------------------------------------

// The client's side of the upgrade: the exact request, then the answer's checks.
// Bytes that came behind the answer's header are the first of the frames.
static awaitable<result<void>> upgrade(websocket_connection::impl& c, const std::string& host_port) {
  std::array<std::uint8_t, 16> nonce{};
  if (!fill_random(nonce)) co_return error("No random bytes for the key");
  const std::string key = base64_encode(nonce);
  const std::string request = fmt::format(
      "GET /endpoint/v3 HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      host_port, key);
  if (auto ec = co_await c.write_raw(asio::buffer(request)); ec) co_return error(ec);

  // The answer's header is read by hand and parsed by the library, so the bytes
  // behind it stay ours; it may be no longer than the library's default limit.
  http::response_parser<http::empty_body> parser;
  std::vector<std::uint8_t> head;
  std::size_t parsed = 0;
  std::array<std::uint8_t, 4096> chunk;
  while (!parser.is_header_done()) {
    if (parsed < head.size()) {
      boost::system::error_code pec;
      parsed += parser.put(asio::buffer(head.data() + parsed, head.size() - parsed), pec);
      if (pec && pec != http::error::need_more) co_return error(pec);
      if (parser.is_header_done()) break;
    }
    if (head.size() > 8192) co_return error("The server's answer has a header over 8 KiB");
    auto [ec, n] = co_await c.read_some(chunk);
    if (ec) co_return error(ec);
    head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const auto& res = parser.get();
  if (res.version() != 11) co_return error("The server's answer is not HTTP/1.1");
  if (res.result_int() != 101)
    co_return error(fmt::format("The server declined the upgrade with status {}", res.result_int()));
  if (!http::token_list{res[http::field::connection]}.exists("upgrade"))
    co_return error("The server's answer lacks Connection: Upgrade");
  if (!http::token_list{res[http::field::upgrade]}.exists("websocket"))
    co_return error("The server's answer lacks Upgrade: websocket");
  if (res.count(http::field::sec_websocket_accept) == 0)
    co_return error("The server's answer lacks Sec-WebSocket-Accept");
  if (res[http::field::sec_websocket_accept] != accept_for(key))
    co_return error("The server's Sec-WebSocket-Accept does not match the key");
  if (res.count(http::field::sec_websocket_protocol) != 0)
    co_return error("Server sent a subprotocol but none was requested");
  for (std::size_t at = parsed; at < head.size();) {
    const auto room = c.reader.prepare();
    const std::size_t n = std::min(room.size(), head.size() - at);
    std::memcpy(room.data(), head.data() + at, n);
    c.reader.commit(n);
    at += n;
  }
  co_return result<void>{};
}

awaitable<result<websocket_connection>> websocket_handshake(const websocket_transport& transport,
                                                            const connect_target& target,
                                                            std::string url) {
  // The host_port becomes the Host header. The TCP step checks it too, but not a
  // path it connects as a Unix socket.
  if (auto ok = check_authority(target.host_port); !ok) co_return std::move(ok).error();
  std::shared_ptr<websocket_connection::impl> c;
  if (auto* tcp = std::get_if<tcp_transport>(&transport.stream)) {
    auto stream = co_await tcp_connect(*tcp, target);
    if (!stream) co_return std::move(stream).error();
    c = std::make_shared<websocket_connection::impl>(std::move(stream->socket()), stream->kind(),
                                                     transport.ws_config);
  } else {
    auto stream = co_await tls_connect(std::get<tls_transport>(transport.stream), target);
    if (!stream) co_return std::move(stream).error();
    auto& s = stream->get();
    c = std::make_shared<websocket_connection::impl>(std::move(s.stream), s.kind, transport.ws_config);
  }
  QVX_DEBUG(target_ws, "Connecting to {}", url);
  auto upgraded = co_await upgrade(*c, target.host_port);
  if (!upgraded) co_return std::move(upgraded.error()).context(fmt::format("Failed to connect to {}", url));
  QVX_DEBUG(target_ws, "Connected");
  co_return websocket_connection(std::move(c));
}

awaitable<result<websocket_connection>> websocket_connect(
    std::shared_ptr<const websocket_transport> transport, connect_target target) {
  std::string name = "WebSocket connect";
  auto op = websocket_handshake(*transport, target, websocket_url(target.host_port));
  co_return co_await with_timeout(std::move(name), transport->connect_timeout_secs, std::move(op));
}

}  // namespace qvx
