#include "tests/support/test_relay.hpp"

#include "common/protocol/codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qvx::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A timer used as a doorbell: cancel() wakes the one coroutine waiting on it.
struct doorbell {
  explicit doorbell(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  awaitable<void> wait() {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
  }
  void ring() { timer.cancel(); }
};

struct endpoint_state;

struct tcp_channel {
  tcp_channel(tcp::socket s, std::uint32_t i, std::uint64_t c, std::uint32_t window)
      : sock(std::move(s)), id(i), connection(c), credit(window), credit_bell(sock.get_executor()),
        out_bell(sock.get_executor()) {}
  tcp::socket sock;
  std::uint32_t id;
  std::uint64_t connection;
  std::int64_t credit;  // bytes the relay may still send the agent
  doorbell credit_bell;
  std::deque<proto::bytes> out;  // from the agent, for the remote client
  doorbell out_bell;
  bool agent_eof = false;   // the agent has ended the channel
  bool remote_eof = false;  // the remote client has ended it
  int running = 2;          // reader and writer
};

struct udp_state {
  udp_state(udp::socket s, std::uint32_t w) : sock(std::move(s)), credit(w), credit_bell(sock.get_executor()) {}
  udp::socket sock;
  std::uint32_t id = 0;  // 0: no channel yet
  std::int64_t credit;
  doorbell credit_bell;
};

struct endpoint_state {
  proto::server_endpoint ep;
  std::uint64_t connection = 0;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<udp_state> udp;
};

}  // namespace

struct test_relay::impl : std::enable_shared_from_this<impl> {
  impl(test_server& s, relay_options o)
      : server(s), options(o), work(asio::make_work_guard(io)) {}

  test_server& server;
  relay_options options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  // Guarded by mutex: what other threads read.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<proto::server_endpoint> acked;
  std::size_t open = 0;
  std::size_t opened = 0;

  // Relay thread only.
  std::map<std::string, std::shared_ptr<endpoint_state>> endpoints;
  std::map<std::uint32_t, std::shared_ptr<tcp_channel>> channels;
  std::map<std::uint32_t, std::shared_ptr<udp_state>> udp_channels;
  std::uint32_t next_channel = 0;
  std::uint64_t next_endpoint = 0;
  bool stopping = false;

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  void send(std::uint64_t connection, const proto::message& m) { server.send_encoded(connection, proto::encode_message(m)); }

  // ---- control messages (relay thread) ----

  void on_message(std::uint64_t connection, proto::message m) {
    if (stopping) return;
    if (auto* d = m.get_if<proto::data_channel_data>()) return on_data(d->channel_id, std::move(d->data));
    if (auto* a = m.get_if<proto::data_channel_ack>()) return on_ack(a->channel_id, a->consumed);
    if (auto* e = m.get_if<proto::data_channel_eof>()) return on_eof(e->channel_id);
    if (auto* u = m.get_if<proto::data_channel_data_udp>()) return on_udp(*u);
    if (auto* s = m.get_if<proto::endpoint_start>()) return on_start(connection, *s);
    if (m.is<proto::endpoint_list>()) {
      proto::endpoint_list_ack ack;
      for (const auto& [g, e] : endpoints) ack.endpoints.push_back(e->ep);
      return send(connection, proto::message{std::move(ack)});
    }
    if (auto* st = m.get_if<proto::endpoint_stop>()) {
      remove_endpoint(st->guid);
      return send(connection, proto::message{proto::endpoint_stop_ack{{st->guid}}});
    }
    if (auto* r = m.get_if<proto::endpoint_remove>()) {
      remove_endpoint(r->guid);
      return send(connection, proto::message{proto::endpoint_remove_ack{{r->guid}}});
    }
    if (m.is<proto::endpoint_clear>()) {
      while (!endpoints.empty()) remove_endpoint(endpoints.begin()->first);
      return send(connection, proto::message{proto::endpoint_clear_ack{}});
    }
    if (auto* st = m.get_if<proto::endpoint_status>(); st != nullptr && options.status_acks) {
      proto::endpoint_status_ack ack;
      static_cast<proto::server_endpoint&>(ack) = *st;
      return send(connection, proto::message{std::move(ack)});
    }
  }

  void on_start(std::uint64_t connection, const proto::client_endpoint& client) {
    auto e = std::make_shared<endpoint_state>();
    e->connection = connection;
    e->ep.guid = "relay-" + std::to_string(++next_endpoint);
    e->ep.remote_proto = client.local_proto;
    e->ep.remote_addr = "127.0.0.1";
    e->ep.client = client;
    e->ep.status = "online";
    e->ep.id = static_cast<std::int64_t>(next_endpoint);
    boost::system::error_code ec;
    if (client.local_proto == proto::protocol::udp) {
      udp::socket s(io);
      s.open(udp::v4(), ec);
      if (!ec) s.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
      if (!ec) {
        e->ep.remote_port = s.local_endpoint().port();
        e->udp = std::make_shared<udp_state>(std::move(s), options.window);
        asio::co_spawn(io, udp_reader(e), asio::detached);
      }
    } else {
      e->acceptor.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      e->ep.remote_port = e->acceptor->local_endpoint().port();
      asio::co_spawn(io, accept_loop(e), asio::detached);
    }
    if (ec) e->ep.error = ec.message();
    e->ep.bind_addr = "127.0.0.1:" + std::to_string(e->ep.remote_port);
    endpoints[e->ep.guid] = e;
    proto::endpoint_ack ack;
    static_cast<proto::server_endpoint&>(ack) = e->ep;
    send(connection, proto::message{std::move(ack)});
    update([&] { acked.push_back(e->ep); });
  }

  void remove_endpoint(const std::string& guid) {
    auto it = endpoints.find(guid);
    if (it == endpoints.end()) return;
    boost::system::error_code ignored;
    if (it->second->acceptor) it->second->acceptor->close(ignored);
    if (it->second->udp) it->second->udp->sock.close(ignored);
    endpoints.erase(it);
  }

  // ---- TCP ----

  awaitable<void> accept_loop(std::shared_ptr<endpoint_state> e) {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await e->acceptor->async_accept(use_tuple);
      if (ec || stopping) co_return;
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      const auto id = ++next_channel;
      auto ch = std::make_shared<tcp_channel>(std::move(sock), id, e->connection, options.window);
      channels[id] = ch;
      update([&] {
        ++open;
        ++opened;
      });
      proto::create_data_channel_with_id create;
      create.endpoint = e->ep;
      create.channel_id = id;
      send(e->connection, proto::message{std::move(create)});
      asio::co_spawn(io, remote_reader(ch), asio::detached);
      asio::co_spawn(io, remote_writer(ch), asio::detached);
    }
  }

  // Remote client -> agent, under the agent's credit.
  awaitable<void> remote_reader(std::shared_ptr<tcp_channel> ch) {
    auto self = shared_from_this();
    for (;;) {
      proto::bytes buf(options.chunk);
      auto [ec, n] = co_await ch->sock.async_read_some(asio::buffer(buf), use_tuple);
      if (ec || ch->agent_eof || stopping) {
        if (!ch->agent_eof && !stopping) {
          ch->remote_eof = true;
          send(ch->connection, proto::message{proto::data_channel_eof{ch->id, {}}});
          ch->out_bell.ring();
        }
        break;
      }
      while (ch->credit < static_cast<std::int64_t>(n) && !ch->agent_eof && !stopping) co_await ch->credit_bell.wait();
      if (ch->agent_eof || stopping) break;
      ch->credit -= static_cast<std::int64_t>(n);
      buf.resize(n);
      send(ch->connection, proto::message{proto::data_channel_data{ch->id, std::move(buf)}});
    }
    finish(ch);
  }

  // Agent -> remote client, acknowledged once written.
  awaitable<void> remote_writer(std::shared_ptr<tcp_channel> ch) {
    auto self = shared_from_this();
    for (;;) {
      while (ch->out.empty() && !ch->agent_eof && !ch->remote_eof && !stopping) co_await ch->out_bell.wait();
      if (stopping || (ch->out.empty() && (ch->agent_eof || ch->remote_eof))) break;
      auto data = std::move(ch->out.front());
      ch->out.pop_front();
      auto [ec, n] = co_await asio::async_write(ch->sock, asio::buffer(data), use_tuple);
      if (ec) break;
      send(ch->connection, proto::message{proto::data_channel_ack{ch->id, static_cast<std::uint32_t>(n)}});
    }
    // Everything the agent sent has been written: the remote client sees the end.
    boost::system::error_code ignored;
    ch->sock.shutdown(tcp::socket::shutdown_send, ignored);
    if (ch->agent_eof || stopping) ch->sock.cancel(ignored);
    finish(ch);
  }

  void finish(const std::shared_ptr<tcp_channel>& ch) {
    if (--ch->running > 0) {
      // The other half may be waiting for something that will not come now.
      ch->credit_bell.ring();
      ch->out_bell.ring();
      return;
    }
    boost::system::error_code ignored;
    ch->sock.close(ignored);
    channels.erase(ch->id);
    update([&] { --open; });
  }

  void on_data(std::uint32_t id, proto::bytes data) {
    auto it = channels.find(id);
    if (it == channels.end()) return;
    it->second->out.push_back(std::move(data));
    it->second->out_bell.ring();
  }

  void on_ack(std::uint32_t id, std::uint32_t consumed) {
    if (auto it = channels.find(id); it != channels.end()) {
      it->second->credit += consumed;
      it->second->credit_bell.ring();
    } else if (auto u = udp_channels.find(id); u != udp_channels.end()) {
      u->second->credit += consumed;
      u->second->credit_bell.ring();
    }
  }

  void on_eof(std::uint32_t id) {
    if (auto it = channels.find(id); it != channels.end()) {
      auto ch = it->second;
      ch->agent_eof = true;
      ch->out_bell.ring();
      ch->credit_bell.ring();
      boost::system::error_code ignored;
      // The reader ends at once; the writer first writes what is queued.
      if (ch->out.empty()) ch->sock.shutdown(tcp::socket::shutdown_receive, ignored);
    }
  }

  // ---- UDP: one channel per endpoint, each datagram tagged with its peer ----

  awaitable<void> udp_reader(std::shared_ptr<endpoint_state> e) {
    auto self = shared_from_this();
    auto u = e->udp;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await u->sock.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec || stopping) co_return;
      if (u->id == 0) {
        u->id = ++next_channel;
        udp_channels[u->id] = u;
        update([&] { ++opened; });
        proto::create_data_channel_with_id create;
        create.endpoint = e->ep;
        create.channel_id = u->id;
        send(e->connection, proto::message{std::move(create)});
      }
      // Datagrams beyond the credit are dropped, as a network would.
      if (u->credit < static_cast<std::int64_t>(n)) continue;
      u->credit -= static_cast<std::int64_t>(n);
      proto::data_channel_data_udp d;
      d.channel_id = u->id;
      d.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      const auto a = from.address().to_v4().to_uint();
      d.socket_addr = proto::socket_addr{proto::socket_addr_v4{a, from.port()}};
      send(e->connection, proto::message{std::move(d)});
    }
  }

  void on_udp(const proto::data_channel_data_udp& d) {
    auto it = udp_channels.find(d.channel_id);
    if (it == udp_channels.end()) return;
    auto& u = *it->second;
    if (d.socket_addr) {
      if (auto* v4 = std::get_if<proto::socket_addr_v4>(&d.socket_addr->addr)) {
        boost::system::error_code ignored;
        u.sock.send_to(asio::buffer(d.data),
                       udp::endpoint(asio::ip::address_v4(v4->ip), static_cast<std::uint16_t>(v4->port)), 0, ignored);
      }
    }
    // Acknowledged whether or not it could be delivered: the credit must come back.
    for (const auto& [g, e] : endpoints)
      if (e->udp.get() == &u) send(e->connection, proto::message{proto::data_channel_ack{d.channel_id, static_cast<std::uint32_t>(d.data.size())}});
  }

  void shut_down() {
    stopping = true;
    boost::system::error_code ignored;
    for (auto& [g, e] : endpoints) {
      if (e->acceptor) e->acceptor->close(ignored);
      if (e->udp) e->udp->sock.close(ignored);
    }
    for (auto& [id, ch] : channels) {
      ch->sock.close(ignored);
      ch->credit_bell.ring();
      ch->out_bell.ring();
    }
  }
};

test_relay::test_relay(test_server& server, relay_options options)
    : server_(server), impl_(std::make_shared<impl>(server, options)) {
  std::weak_ptr<impl> weak = impl_;
  server_.on_message([weak](test_server::peer& p, const proto::message& m) {
    const bool mine = m.is<proto::data_channel_data>() || m.is<proto::data_channel_ack>() ||
                      m.is<proto::data_channel_eof>() || m.is<proto::data_channel_data_udp>() ||
                      m.is<proto::endpoint_start>() || m.is<proto::endpoint_list>() || m.is<proto::endpoint_stop>() ||
                      m.is<proto::endpoint_remove>() || m.is<proto::endpoint_clear>() ||
                      m.is<proto::endpoint_status>();
    if (!mine) return false;
    if (auto st = weak.lock()) {
      asio::post(st->io, [st, c = p.id(), msg = m]() mutable { st->on_message(c, std::move(msg)); });
    }
    return true;
  });
  impl_->thread = std::thread([st = impl_] { st->io.run(); });
}

test_relay::~test_relay() { stop(); }

void test_relay::stop() {
  auto st = impl_;
  if (!st->thread.joinable()) return;
  server_.on_message(nullptr);
  asio::post(st->io, [st] { st->shut_down(); });
  st->work.reset();
  st->thread.join();
}

std::vector<proto::server_endpoint> test_relay::endpoints() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->acked;
}

std::optional<proto::server_endpoint> test_relay::wait_for_endpoint(std::chrono::milliseconds limit,
                                                                    std::size_t from) const {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, limit, [&] { return impl_->acked.size() > from; })) return std::nullopt;
  return impl_->acked[from];
}

std::size_t test_relay::open_channels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

std::size_t test_relay::channels_opened() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

bool test_relay::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    lock.unlock();
    const bool ok = condition();
    lock.lock();
    return ok;
  });
}

}  // namespace qvx::test
