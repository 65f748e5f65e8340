// The WebSocket client on Beast, over a plain or TLS stream. The only Beast file
// of the agent: everything else sees websocket_connection.

// Every sent byte passes the library's masking loop; let the compiler vectorise it.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include "common/transport/websocket.hpp"

#include "common/async/notify.hpp"
#include "common/log.hpp"
#include "common/protocol/codec.hpp"
#include "common/transport/detail/tls_stream_impl.hpp"
#include "common/transport/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace qvx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

namespace {

constexpr std::string_view target_ws = "quorvex_common::transport::websocket";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t write_chunk = 64 * 1024;  // one masked frame of 16 KiB in one write

using socket_t = unix_tcp_stream::socket_type;
using tls_t = asio::ssl::stream<socket_t>;

// Frames are written by this file straight to the stream under the library (one
// contiguous buffer per frame, masked in place). The library still writes on its
// own from inside a read (the Pong to a Ping, the answer to a Close); the gate keeps
// those and our frames one whole write after the other.
struct write_gate {
  bool ours = false;     // a frame of ours is being written
  bool library = false;  // a write of the library's is under way
  async::notify library_done;
  // A library write that came while ours ran; the library has one writer at a time.
  struct pending {
    virtual ~pending() = default;
    virtual void start() = 0;
  };
  std::unique_ptr<pending> waiting;
};

// The stream the library sees: reads pass through; its writes wait for the gate.
template <class Next>
class gated_stream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class Arg>
  gated_stream(write_gate* gate, Arg&& arg) : gate_(gate), next_(std::forward<Arg>(arg)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(initiate_write{this}, token, b);
  }

 private:
  // Passes the library's handler on with its executor, allocator and cancellation
  // slot, and opens the gate once the library's whole write has gone out.
  template <class Handler>
  struct finish_write {
    gated_stream* self;
    std::size_t total;
    Handler handler;

    using executor_type = asio::associated_executor_t<Handler, typename Next::executor_type>;
    using allocator_type = asio::associated_allocator_t<Handler>;
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    executor_type get_executor() const noexcept {
      return asio::get_associated_executor(handler, self->next_.get_executor());
    }
    allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return asio::get_associated_cancellation_slot(handler);
    }

    void operator()(boost::system::error_code ec, std::size_t n) {
      // The library writes a frame with a composed write: it comes back for the
      // rest until everything has gone, and only then may our frames go.
      if (ec || n >= total) {
        self->gate_->library = false;
        self->gate_->library_done.notify_all();
      }
      std::move(handler)(ec, n);
    }
  };

  template <class Handler, class Buffers>
  struct deferred_write final : write_gate::pending {
    gated_stream* self;
    Handler handler;
    Buffers buffers;
    deferred_write(gated_stream* s, Handler&& h, const Buffers& b) : self(s), handler(std::move(h)), buffers(b) {}
    void start() override { self->write_now(std::move(handler), buffers); }
  };

  struct initiate_write {
    gated_stream* self;
    template <class Handler, class Buffers>
    void operator()(Handler&& handler, const Buffers& b) const {
      using H = std::decay_t<Handler>;
      if (self->gate_->ours) {
        self->gate_->waiting = std::make_unique<deferred_write<H, Buffers>>(self, std::forward<Handler>(handler), b);
        return;
      }
      self->write_now(H(std::forward<Handler>(handler)), b);
    }
  };

  template <class Handler, class Buffers>
  void write_now(Handler&& handler, const Buffers& b) {
    gate_->library = true;
    const auto total = asio::buffer_size(b);
    next_.async_write_some(b, finish_write<std::decay_t<Handler>>{this, total, std::move(handler)});
  }

  write_gate* gate_;
  Next next_;
};

template <class Next>
void teardown(beast::role_type role, gated_stream<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, gated_stream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using ws_plain = websocket::stream<gated_stream<socket_t>>;
using ws_tls = websocket::stream<gated_stream<tls_t>>;

constexpr std::size_t frame_header_max = 14;  // 2 + 8 length bytes + 4 mask bytes

}  // namespace

struct websocket_connection::impl : std::enable_shared_from_this<impl> {
  template <class WS, class Next>
  impl(std::in_place_type_t<WS> tag, Next&& next, stream_kind k)
      : ws(tag, &gate, std::forward<Next>(next)), kind(k), timer(lowest().get_executor()) {}

  write_gate gate;
  std::variant<ws_plain, ws_tls> ws;
  // One frame at a time is built here: the header, then the payload masked in place.
  std::vector<std::uint8_t> frame;
  // Masking keys, drawn from the system's generator a batch at a time.
  std::array<std::uint8_t, 256> keys{};
  std::size_t keys_used = sizeof(keys);
  stream_kind kind;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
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
  // Frames go out one at a time: senders may overlap, but the library keeps only one
  // waiting writer, and the raw Close frame would otherwise land inside a message.
  bool writing = false;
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
    if (auto* p = std::get_if<ws_plain>(&ws)) return p->next_layer().next_layer();
    return std::get<ws_tls>(ws).next_layer().next_layer().next_layer();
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
      if (RAND_bytes(keys.data(), static_cast<int>(keys.size())) != 1) {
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

  // Waits until the library is not writing, then closes the gate for our frame.
  awaitable<void> enter_gate() {
    for (;;) {
      const auto t = gate.library_done.prepare();
      if (!gate.library) break;
      co_await gate.library_done.wait(t);
    }
    gate.ours = true;
  }
  void leave_gate() {
    gate.ours = false;
    if (auto next = std::move(gate.waiting)) next->start();
  }

  // Writes one whole frame (or any bytes) straight to the stream under the library.
  awaitable<boost::system::error_code> write_raw(asio::const_buffer bytes) {
    co_await enter_gate();
    boost::system::error_code ec;
    if (auto* p = std::get_if<ws_plain>(&ws)) {
      std::tie(ec, std::ignore) = co_await asio::async_write(p->next_layer().next_layer(), bytes, use_tuple);
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(std::get<ws_tls>(ws).next_layer().next_layer(), bytes, use_tuple);
    }
    leave_gate();
    co_return ec;
  }

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), ws);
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

  void configure(const ws_limits& limits) {
    visit([&](auto& s) {
      s.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
      s.auto_fragment(false);
      s.read_message_max(limits.max_message);
      s.write_buffer_bytes(write_chunk);
      // The request carries exactly Host, Connection, Upgrade, Version and Key.
      s.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        const std::string host(req[beast::http::field::host]);
        const std::string key(req[beast::http::field::sec_websocket_key]);
        req.clear();
        req.insert("Host", host);
        req.insert("Connection", "Upgrade");
        req.insert("Upgrade", "websocket");
        req.insert("Sec-WebSocket-Version", "13");
        req.insert("Sec-WebSocket-Key", key);
      }));
      s.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) {
          QVX_DEBUG(target_ws, "Received ping, sending pong");
        } else if (kind == websocket::frame_type::pong) {
          QVX_DEBUG(target_ws, "Received pong");
        } else {
          return;
        }
        // A control frame restarts the wait for the next message.
        if (rd.pending) arm(rd, read_limit);
      });
    });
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
bool websocket_connection::is_tls() const noexcept { return impl_->ws.index() == 1; }

void websocket_connection::tune_socket(const socket_options& opts) {
  qvx::tune_socket(impl_->lowest().native_handle(), impl_->kind, opts);
}

void websocket_connection::set_io_limits(std::chrono::milliseconds read,
                                         std::chrono::milliseconds write) {
  impl_->read_limit = read;
  impl_->write_limit = write;
}

awaitable<result<std::optional<std::span<const std::uint8_t>>>> websocket_connection::recv_binary() {
  const auto keep = impl_;  // the connection may be dropped while this waits
  impl& c = *keep;
  // The previous payload is released now; a very large one does not stay resident.
  c.buffer.consume(c.buffer.size());
  if (c.buffer.capacity() > (1u << 20)) c.buffer.shrink_to_fit();

  c.arm(c.rd, c.read_limit);
  boost::system::error_code ec;
  bool text = false, mid_message = false;
  if (auto* p = std::get_if<ws_plain>(&c.ws)) {
    std::tie(ec, std::ignore) = co_await p->async_read(c.buffer, use_tuple);
    text = p->got_text();
    mid_message = !p->is_message_done();
  } else {
    auto& s = std::get<ws_tls>(c.ws);
    std::tie(ec, std::ignore) = co_await s.async_read(c.buffer, use_tuple);
    text = s.got_text();
    mid_message = !s.is_message_done();
  }
  const bool timed_out = c.disarm(c.rd);

  if (timed_out)
    co_return error(fmt::format("Timeout reading message after {} seconds",
                                std::chrono::duration_cast<std::chrono::seconds>(c.read_limit).count()));
  if (ec == websocket::error::closed) {
    QVX_DEBUG(target_ws, "WebSocket connection closed");
    co_return std::nullopt;
  }
  // Only the server's Close frame ends a connection in order. A stream that simply
  // ends (a restarted server, a balancer that dropped us) is a lost connection, so
  // the session reconnects instead of taking it for the server's goodbye.
  if (ec == asio::error::eof && (mid_message || c.buffer.size() > 0))
    co_return error("WebSocket error: the stream ended inside a message");
  if (ec == asio::error::eof) co_return error("WebSocket error: the stream ended without a Close frame");
  if (ec) co_return error(fmt::format("WebSocket error: {}", describe(ec)));
  if (text) {
    QVX_ERROR(target_ws, "Received unexpected text message");
    co_return error("Unexpected text message received");
  }
  const auto data = c.buffer.cdata();
  co_return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size());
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
  const auto keep = impl_;  // the connection may be dropped while this waits
  impl& c = *keep;
  QVX_DEBUG(target_ws, "Closing WebSocket stream");
  QVX_DEBUG(target_ws, "Closing WebSocket connection");
  // A masked Close frame without a payload, written straight to the stream: the
  // library's own close would wait for the server's answer. Senders are held off by
  // the writer lock, a Pong the library writes from a pending read by the gate.
  std::array<std::uint8_t, 6> frame{0x88, 0x80, 0, 0, 0, 0};
  if (RAND_bytes(frame.data() + 2, 4) != 1) frame[2] = 0x5a;
  if (auto ec = co_await c.acquire_writer(); ec)
    co_return error(ec).context("Failed to close WebSocket stream");
  const impl::writer_lock lock{&c};
  c.arm(c.wr, c.write_limit);
  auto ec = co_await c.write_raw(asio::buffer(frame));
  if (c.disarm(c.wr)) ec = asio::error::timed_out;
  if (ec) co_return error(ec).context("Failed to close WebSocket stream");
  co_return result<void>{};
}

// ---- opening handshake --------------------------------------------------------

awaitable<result<websocket_connection>> websocket_handshake(const websocket_transport& transport,
                                                            const connect_target& target,
                                                            std::string url) {
  std::shared_ptr<websocket_connection::impl> c;
  if (auto* tcp = std::get_if<tcp_transport>(&transport.stream)) {
    auto stream = co_await tcp_connect(*tcp, target);
    if (!stream) co_return std::move(stream).error();
    c = std::make_shared<websocket_connection::impl>(std::in_place_type<ws_plain>,
                                                     std::move(stream->socket()), stream->kind());
  } else {
    auto stream = co_await tls_connect(std::get<tls_transport>(transport.stream), target);
    if (!stream) co_return std::move(stream).error();
    auto& s = stream->get();
    c = std::make_shared<websocket_connection::impl>(std::in_place_type<ws_tls>,
                                                     std::move(s.stream), s.kind);
  }
  // The host_port, which becomes the Host header, passed check_authority in the TCP step.
  QVX_DEBUG(target_ws, "Connecting to {}", url);
  c->configure(transport.ws_config);

  websocket::response_type response;
  boost::system::error_code ec;
  if (auto* p = std::get_if<ws_plain>(&c->ws)) {
    std::tie(ec) = co_await p->async_handshake(response, target.host_port, "/endpoint/v3", use_tuple);
  } else {
    std::tie(ec) = co_await std::get<ws_tls>(c->ws).async_handshake(response, target.host_port,
                                                                    "/endpoint/v3", use_tuple);
  }
  auto fail = [&](error e) { return std::move(e).context(fmt::format("Failed to connect to {}", url)); };
  if (ec) co_return fail(error(ec));
  if (response.count(beast::http::field::sec_websocket_protocol) != 0)
    co_return fail(error("Server sent a subprotocol but none was requested"));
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
