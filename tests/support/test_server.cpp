// The test server's protocol side on Beast's server WebSocket and the project's
// codec. All connection state lives on the server's own thread; the public calls
// post their work there.

#include "tests/support/test_server.hpp"

#include "common/protocol/codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace qvx::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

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
hello_reply hello_reply::error_of(proto::error_kind kind, std::string message) {
  hello_reply r;
  r.what = action::error;
  r.error.kind = kind;
  r.error.message = std::move(message);
  return r;
}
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
hello_reply hello_reply::silent() {
  hello_reply r;
  r.what = action::silence;
  return r;
}

namespace {

struct close_request {};
struct drop_request {};
struct end_request {};  // the end of the stream at a frame boundary, no Close frame
struct heartbeat_request {};  // stamped when written, for the round trip
using out_item =
    std::variant<std::vector<std::uint8_t>, close_request, drop_request, heartbeat_request, end_request>;

struct connection final : test_server::peer, std::enable_shared_from_this<connection> {
  connection(tcp::socket s, test_server::impl& srv)
      : ws(std::move(s)), wake(ws.get_executor()), resume(ws.get_executor()),
        heartbeat(ws.get_executor()), server(srv) {
    wake.expires_at(asio::steady_timer::time_point::max());
    resume.expires_at(asio::steady_timer::time_point::max());
  }

  std::uint64_t id() const override { return number; }
  void send(proto::message m) override;
  void close() override;
  void drop() override;
  void queue(out_item item) {
    if (ended) return;
    out.push_back(std::move(item));
    wake.cancel();
  }

  std::uint64_t number = 0;  // set once the upgrade is done
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;       // rung when `out` gets an item
  asio::steady_timer resume;     // rung when reading resumes
  asio::steady_timer heartbeat;  // the heartbeat schedule
  test_server::impl& server;
  std::deque<out_item> out;
  bool acknowledged = false;
  bool hello_seen = false;
  bool ended = false;
  bool heartbeats_running = false;
  std::chrono::steady_clock::time_point last_heartbeat{};
};

}  // namespace

struct test_server::impl : std::enable_shared_from_this<impl> {
  explicit impl(test_server_options o)
      : options(o), work(asio::make_work_guard(io)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor.local_endpoint().port();
    heartbeat_interval = options.heartbeat_interval;
  }

  test_server_options options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  // Touched only on the server's thread.
  std::vector<std::shared_ptr<connection>> live;
  std::chrono::milliseconds heartbeat_interval{0};
  bool reading = true;
  bool stopping = false;

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<hello_reply> replies;
  message_hook hook;
  std::vector<received_message> record;
  std::size_t record_count = 0;
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::uint64_t newest = 0;
  std::size_t decode_errors = 0;
  std::size_t closes = 0;
  heartbeat_stats beats;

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

  std::shared_ptr<connection> find(std::uint64_t n) {
    for (auto& c : live)
      if (c->number == n && n != 0 && !c->ended) return c;
    return nullptr;
  }
  std::shared_ptr<connection> newest_live() {
    for (auto it = live.rbegin(); it != live.rend(); ++it)
      if ((*it)->number != 0) return *it;
    return nullptr;
  }

  void start_heartbeats(const std::shared_ptr<connection>& c);
  awaitable<void> accept_loop();
  awaitable<void> serve(std::shared_ptr<connection> c);
  awaitable<void> write_loop(std::shared_ptr<connection> c);
  awaitable<void> heartbeat_loop(std::shared_ptr<connection> c);
  void handle(const std::shared_ptr<connection>& c, proto::message m);
  void end(const std::shared_ptr<connection>& c);
};

namespace {

void connection::send(proto::message m) {
  if (m.is<proto::heart_beat>()) queue(heartbeat_request{});
  else queue(proto::encode_message(m));
}
void connection::close() { queue(close_request{}); }
void connection::drop() { queue(drop_request{}); }

}  // namespace

void test_server::impl::end(const std::shared_ptr<connection>& c) {
  if (c->ended) return;
  c->ended = true;
  c->wake.cancel();
  c->resume.cancel();
  c->heartbeat.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(c->ws).socket().close(ignored);
  std::erase(live, c);
  if (c->number == 0) return;  // never upgraded
  update([&] {
    --open;
    if (newest == c->number) {
      newest = 0;
      for (auto& other : live)
        if (other->number != 0) newest = other->number;
    }
  });
}

awaitable<void> test_server::impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec || stopping) co_return;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<connection>(std::move(socket), *this);
    live.push_back(c);
    asio::co_spawn(io, serve(std::move(c)), asio::detached);
  }
}

awaitable<void> test_server::impl::serve(std::shared_ptr<connection> c) {
  auto self = shared_from_this();
  c->ws.binary(true);
  c->ws.read_message_max(options.max_message);
  c->ws.auto_fragment(false);
  {
    auto [ec] = co_await c->ws.async_accept(use_tuple);
    if (ec || c->ended) {
      end(c);
      co_return;
    }
  }
  update([&] {
    c->number = ++accepted;
    ++open;
    newest = c->number;
  });
  asio::co_spawn(io, write_loop(c), asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    while (!reading && !c->ended) co_await c->resume.async_wait(use_tuple);
    if (c->ended) break;
    buffer.clear();
    auto [ec, n] = co_await c->ws.async_read(buffer, use_tuple);
    if (ec == websocket::error::closed) update([&] { ++closes; });
    if (ec) break;
    const auto data = buffer.cdata();
    auto decoded = proto::decode_message(
        std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!decoded) {
      update([&] { ++decode_errors; });
      continue;
    }
    handle(c, std::move(*decoded));
  }
  end(c);
}

void test_server::impl::handle(const std::shared_ptr<connection>& c, proto::message m) {
  if (m.is<proto::heart_beat>()) {
    const auto rtt = std::chrono::steady_clock::now() - c->last_heartbeat;
    update([&] {
      ++beats.answered;
      beats.last_rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
    });
  }
  message_hook h;
  hello_reply reply;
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
  if (h && h(*c, m)) return;
  if (c->hello_seen || !m.is<proto::agent_hello>()) return;
  c->hello_seen = true;
  using action = hello_reply::action;
  switch (reply.what) {
    case action::ack: {
      proto::message ack{proto::agent_ack{reply.token}};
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

awaitable<void> test_server::impl::write_loop(std::shared_ptr<connection> c) {
  auto self = shared_from_this();
  for (;;) {
    while (c->out.empty() && !c->ended) {
      c->wake.expires_at(asio::steady_timer::time_point::max());
      co_await c->wake.async_wait(use_tuple);
    }
    if (c->ended) co_return;
    auto item = std::move(c->out.front());
    c->out.pop_front();
    if (std::holds_alternative<drop_request>(item)) {
      // What was queued before has been written. Half a frame and then the end of
      // the stream: a connection lost mid-message, which a client cannot take for
      // an orderly end (a bare end of a plain stream would read as one).
      static constexpr std::uint8_t half_frame[] = {0x82, 0x05, 0x01};
      auto& socket = beast::get_lowest_layer(c->ws).socket();
      co_await asio::async_write(socket, asio::buffer(half_frame), use_tuple);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (std::holds_alternative<end_request>(item)) {
      // A server process that died between two frames: the stream just ends.
      boost::system::error_code ignored;
      beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (std::holds_alternative<heartbeat_request>(item)) {
      static const auto beat = proto::encode_message(proto::message{proto::heart_beat{}});
      c->last_heartbeat = std::chrono::steady_clock::now();
      update([&] { ++beats.sent; });
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(beat), use_tuple);
      if (ec) co_return;
    } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&item)) {
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(*bytes), use_tuple);
      if (ec) co_return;
    } else {
      // The reader sees the answer (or the end) and ends the connection.
      co_await c->ws.async_close(websocket::close_code::normal, use_tuple);
      co_return;
    }
  }
}

void test_server::impl::start_heartbeats(const std::shared_ptr<connection>& c) {
  if (c->heartbeats_running || heartbeat_interval.count() == 0 || !c->acknowledged || c->ended) return;
  c->heartbeats_running = true;
  asio::co_spawn(io, heartbeat_loop(c), asio::detached);
}

awaitable<void> test_server::impl::heartbeat_loop(std::shared_ptr<connection> c) {
  auto self = shared_from_this();
  while (!c->ended && heartbeat_interval.count() > 0) {
    c->heartbeat.expires_after(heartbeat_interval);
    co_await c->heartbeat.async_wait(use_tuple);
    if (c->ended || heartbeat_interval.count() == 0) break;
    c->send(proto::message{proto::heart_beat{}});
  }
  c->heartbeats_running = false;
}

test_server::test_server(test_server_options options) : impl_(std::make_shared<impl>(options)) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([st = impl_] { st->io.run(); });
}

test_server::~test_server() { stop(); }

void test_server::stop() {
  auto st = impl_;
  if (!st->thread.joinable()) return;
  asio::post(st->io, [st] {
    st->stopping = true;
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
    auto live = st->live;
    for (auto& c : live) st->end(c);
  });
  st->work.reset();
  st->thread.join();
  // Hooks may hold references to the test's objects; let them go with the server.
  std::lock_guard lock(st->mutex);
  st->hook = nullptr;
}

std::uint16_t test_server::port() const { return impl_->port; }
std::string test_server::host_port() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string test_server::url() const { return "http://" + host_port(); }

void test_server::set_hello_replies(std::vector<hello_reply> replies) {
  impl_->update([&] { impl_->replies = std::move(replies); });
}

void test_server::on_message(message_hook hook) {
  impl_->update([&] { impl_->hook = std::move(hook); });
}

void test_server::set_heartbeat_interval(std::chrono::milliseconds interval) {
  auto st = impl_;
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
  if (!m.is<proto::heart_beat>()) return send_encoded(connection, proto::encode_message(m));
  auto st = impl_;
  {
    std::lock_guard lock(st->mutex);
    if (connection == 0) connection = st->newest;
    if (connection == 0) return false;
  }
  asio::post(st->io, [st, connection] {
    if (auto c = st->find(connection)) c->send(proto::message{proto::heart_beat{}});
  });
  return true;
}

bool test_server::send_encoded(std::uint64_t connection, std::vector<std::uint8_t> payload) {
  auto st = impl_;
  {
    std::lock_guard lock(st->mutex);
    if (connection == 0) connection = st->newest;
    if (connection == 0) return false;
  }
  asio::post(st->io, [st, connection, p = std::move(payload)]() mutable {
    if (auto c = st->find(connection)) c->queue(std::move(p));
  });
  return true;
}

void test_server::close_connection() {
  auto st = impl_;
  asio::post(st->io, [st] {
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
    while (impl_->generation == seen)
      if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        return condition();
      }
  }
}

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
