// The relay runs on the test server's own thread: a message is handled where it was
// decoded, its payload moved (never copied) to the remote client, and every buffer
// is freed on the thread that allocated it.

#include "tests/support/test_relay.hpp"

#include "common/protocol/codec.hpp"
#include "tests/support/ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <span>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <tuple>

namespace qvx::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A write to a remote client gathers at most this many messages.
constexpr std::size_t max_gather = 32;
// A read from a remote client fills at most this many messages.
constexpr std::size_t max_read_pieces = 16;
// The WebSocket frame's head and the DataChannelData's own, together.
constexpr std::size_t max_frame_heads = 10 + proto::data_head_max;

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
  std::size_t out_written = 0;   // bytes of out.front() already written
  doorbell out_bell;
  bool writer_idle = false;  // the writer waits for out: nothing is being written
  bool flush_due = false;    // out has bytes for an idle writer, listed in to_flush
  bool agent_eof = false;   // the agent has ended the channel
  bool shut = false;        // the remote client has been told the end (a FIN)
  bool remote_eof = false;  // the remote client has ended it
  int running = 2;          // reader and writer
};

struct udp_state {
  udp_state(udp::socket s, std::uint32_t w) : sock(std::move(s)), credit(w) {}
  udp::socket sock;
  std::uint32_t id = 0;  // 0: no channel yet
  std::uint64_t connection = 0;
  std::int64_t credit;
  // Datagrams from the agent for remote clients, sent together once the messages
  // at hand have been handled.
  struct outgoing {
    udp::endpoint to;
    proto::bytes data;
    std::uint32_t channel;      // acknowledged on this channel
    std::uint64_t connection;   // of this connection
  };
  std::vector<outgoing> out;
  bool flush_posted = false;
};

struct endpoint_state {
  proto::server_endpoint ep;
  std::string owner;        // the agent_id of the hello that published it
  proto::bytes config;      // its ClientEndpoint, to know a repeated start
  std::uint64_t connection = 0;  // 0: offline
  bool transient = false;   // published by a transient agent: gone with its connection
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<udp_state> udp;
};

struct agent_info {
  std::string agent_id;
  bool transient = false;
};

}  // namespace

struct test_relay::impl : std::enable_shared_from_this<impl> {
  impl(test_server& s, relay_options o) : server(s), io(s.io_context()), options(o) {}

  test_server& server;
  asio::io_context& io;
  relay_options options;

  // Guarded by mutex: what other threads read.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Rung only when an endpoint is acknowledged: a waiter for endpoints (the
  // program's announcer waits all the time) is not woken for every channel.
  mutable std::condition_variable acked_changed;
  std::vector<proto::server_endpoint> acked;
  std::size_t open = 0;
  std::size_t opened = 0;

  // The server's thread only.
  std::map<std::uint64_t, agent_info> agents;  // by connection
  std::map<std::string, std::shared_ptr<endpoint_state>> endpoints;
  std::map<std::uint32_t, std::shared_ptr<tcp_channel>> channels;
  std::map<std::uint32_t, std::shared_ptr<udp_state>> udp_channels;
  // Channels whose agent bytes wait for the end of the messages at hand.
  std::vector<std::shared_ptr<tcp_channel>> to_flush;
  std::uint32_t next_channel = 0;
  std::uint64_t next_endpoint = 0;
  bool stopping = false;
  std::atomic<bool> stop_requested{false};  // any thread

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  void send(std::uint64_t connection, const proto::message& m) {
    if (connection != 0) server.send_encoded(connection, proto::encode_message(m));
  }

  // ---- control messages ----

  // True when the message was the relay's.
  bool on_message(std::uint64_t connection, proto::message& m) {
    if (auto* h = m.get_if<proto::agent_hello>()) {
      agents[connection] = agent_info{h->agent_id, h->transient};
      return false;  // the hello script answers it
    }
    if (stopping) return false;
    if (auto* d = m.get_if<proto::data_channel_data>()) return on_data(d->channel_id, std::move(d->data)), true;
    if (auto* a = m.get_if<proto::data_channel_ack>()) return on_ack(a->channel_id, a->consumed), true;
    if (auto* e = m.get_if<proto::data_channel_eof>()) return on_eof(e->channel_id), true;
    if (auto* u = m.get_if<proto::data_channel_data_udp>()) return on_udp(std::move(*u)), true;
    if (auto* s = m.get_if<proto::endpoint_start>()) return on_start(connection, *s), true;
    if (m.is<proto::endpoint_start_all>()) {
      const auto owner = agents[connection].agent_id;
      for (auto& [g, e] : endpoints)
        if (e->owner == owner && !e->transient) go_online(connection, *e);
      return true;
    }
    if (auto* gs = m.get_if<proto::endpoint_guid_start>()) {
      auto it = endpoints.find(gs->guid);
      if (it == endpoints.end()) {
        proto::error err;
        err.kind = proto::error_kind::publish_failed;
        err.message = "Endpoint " + gs->guid + " not found";
        err.guid = gs->guid;
        send(connection, proto::message{std::move(err)});
      } else {
        go_online(connection, *it->second);
      }
      return true;
    }
    if (auto* st = m.get_if<proto::endpoint_status>()) {
      if (auto it = endpoints.find(st->guid); it != endpoints.end() && st->status && it->second->connection != 0)
        it->second->ep.status = st->status;
      if (options.status_acks) {
        proto::endpoint_status_ack ack;
        static_cast<proto::server_endpoint&>(ack) = *st;
        send(connection, proto::message{std::move(ack)});
      }
      return true;
    }
    if (m.is<proto::endpoint_list>()) {
      proto::endpoint_list_ack ack;
      for (const auto& [g, e] : endpoints) ack.endpoints.push_back(e->ep);
      send(connection, proto::message{std::move(ack)});
      return true;
    }
    if (auto* st = m.get_if<proto::endpoint_stop>()) {
      // Stopped, still registered: `start` brings it back.
      const auto owner = stop_endpoint(st->guid);
      proto::message ack{proto::endpoint_stop_ack{{st->guid}}};
      if (owner != 0 && owner != connection) send(owner, ack);
      send(connection, ack);
      return true;
    }
    if (auto* r = m.get_if<proto::endpoint_remove>()) {
      if (!endpoints.contains(r->guid)) {
        // Fatal: the only kind that ends `unpublish` (it waits for an
        // acknowledgement, and prints any other kind and goes on waiting).
        proto::error err;
        err.kind = proto::error_kind::fatal;
        err.message = "Endpoint " + r->guid + " not found";
        err.guid = r->guid;
        send(connection, proto::message{std::move(err)});
        return true;
      }
      const auto owner = remove_endpoint(r->guid);
      proto::message ack{proto::endpoint_remove_ack{{r->guid}}};
      if (owner != 0 && owner != connection) send(owner, ack);
      send(connection, ack);
      return true;
    }
    if (m.is<proto::endpoint_clear>()) {
      while (!endpoints.empty()) remove_endpoint(endpoints.begin()->first);
      send(connection, proto::message{proto::endpoint_clear_ack{}});
      return true;
    }
    return false;
  }

  void on_start(std::uint64_t connection, const proto::client_endpoint& client) {
    const auto& agent = agents[connection];
    auto config = proto::client_endpoint_to_bytes(client);
    // The same configuration from the same agent is the same endpoint again (a
    // publish repeated after a reconnection keeps its address).
    for (auto& [g, e] : endpoints) {
      if (e->owner == agent.agent_id && e->config == config && !e->transient &&
          (e->connection == 0 || e->connection == connection)) {
        go_online(connection, *e);
        return;
      }
    }
    auto e = std::make_shared<endpoint_state>();
    e->owner = agent.agent_id;
    e->transient = agent.transient;
    e->config = std::move(config);
    e->ep.guid = "relay-" + std::to_string(++next_endpoint);
    e->ep.remote_proto = client.local_proto;
    e->ep.remote_addr = "127.0.0.1";
    e->ep.client = client;
    e->ep.id = static_cast<std::int64_t>(next_endpoint);
    boost::system::error_code ec;
    if (client.local_proto == proto::protocol::udp) {
      udp::socket s(io);
      s.open(udp::v4(), ec);
      if (!ec) s.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
      if (!ec) {
        e->ep.remote_port = s.local_endpoint().port();
        e->udp = std::make_shared<udp_state>(std::move(s), options.window);
        asio::co_spawn(io, udp_reader(shared_from_this(), e), asio::detached);
      }
    } else {
      e->acceptor.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // Every remote client's socket takes it from here, without an option set per
      // connection.
      boost::system::error_code ignored;
      e->acceptor->set_option(tcp::no_delay(true), ignored);
      e->ep.remote_port = e->acceptor->local_endpoint().port();
      asio::co_spawn(io, accept_loop(shared_from_this(), e), asio::detached);
    }
    if (ec) e->ep.error = ec.message();
    e->ep.bind_addr = "127.0.0.1:" + std::to_string(e->ep.remote_port);
    endpoints[e->ep.guid] = e;
    go_online(connection, *e);
  }

  // Binds the endpoint to `connection` and acknowledges it there.
  void go_online(std::uint64_t connection, endpoint_state& e) {
    if (e.connection != 0 && e.connection != connection) close_channels_of(e);
    e.connection = connection;
    e.ep.status = "online";
    if (e.udp) e.udp->connection = connection;
    proto::endpoint_ack ack;
    static_cast<proto::server_endpoint&>(ack) = e.ep;
    send(connection, proto::message{std::move(ack)});
    update([&] { acked.push_back(e.ep); });
    acked_changed.notify_all();
  }

  // The endpoint's remote clients lose their channel: its agent is gone.
  void close_channels_of(endpoint_state& e) {
    if (e.udp && e.udp->id != 0) {
      udp_channels.erase(e.udp->id);
      e.udp->id = 0;
    }
    std::vector<std::shared_ptr<tcp_channel>> gone;
    for (auto& [id, ch] : channels)
      if (ch->connection == e.connection) gone.push_back(ch);
    for (auto& ch : gone) abort_channel(*ch);
  }

  void abort_channel(tcp_channel& ch) {
    ch.agent_eof = true;
    ch.out.clear();
    ch.out_written = 0;
    boost::system::error_code ignored;
    ch.sock.close(ignored);
    ch.credit_bell.ring();
    ch.out_bell.ring();
  }

  std::uint64_t stop_endpoint(const std::string& guid) {
    auto it = endpoints.find(guid);
    if (it == endpoints.end()) return 0;
    auto& e = *it->second;
    const auto owner = e.connection;
    if (owner != 0) close_channels_of(e);
    e.connection = 0;
    e.ep.status = "offline";
    return owner;
  }

  std::uint64_t remove_endpoint(const std::string& guid) {
    auto it = endpoints.find(guid);
    if (it == endpoints.end()) return 0;
    const auto owner = stop_endpoint(guid);
    boost::system::error_code ignored;
    if (it->second->acceptor) it->second->acceptor->close(ignored);
    if (it->second->udp) it->second->udp->sock.close(ignored);
    endpoints.erase(it);
    return owner;
  }

  // The agent's connection is gone: its endpoints go offline, a transient agent's
  // are forgotten.
  void on_connection_end(std::uint64_t connection) {
    agents.erase(connection);
    std::vector<std::string> gone, offline;
    for (auto& [g, e] : endpoints) {
      if (e->connection != connection) continue;
      (e->transient ? gone : offline).push_back(g);
    }
    for (const auto& g : offline) stop_endpoint(g);
    for (const auto& g : gone) remove_endpoint(g);
    // Channels of endpoints that moved on keep to their own connection.
    std::vector<std::shared_ptr<tcp_channel>> left;
    for (auto& [id, ch] : channels)
      if (ch->connection == connection) left.push_back(ch);
    for (auto& ch : left) abort_channel(*ch);
  }

  // ---- TCP ----

  static awaitable<void> accept_loop(std::shared_ptr<impl> self, std::shared_ptr<endpoint_state> e) {
    for (;;) {
      auto [ec, sock] = co_await e->acceptor->async_accept(use_tuple);
      if (ec || self->stopping) co_return;
      if (e->connection == 0) continue;  // offline: the remote client is turned away
      // TCP_NODELAY comes with the socket: the listener has it, and Linux hands it on.
      const auto id = ++self->next_channel;
      auto ch = std::make_shared<tcp_channel>(std::move(sock), id, e->connection, self->options.window);
      self->channels[id] = ch;
      self->update([&] {
        ++self->open;
        ++self->opened;
      });
      self->open_channel(*ch, e->ep);
      // Non-blocking from here on: the relay's own writes to the remote client are
      // tried at once too. (Without it they are left to the writer.)
      boost::system::error_code ignored;
      ch->sock.non_blocking(true, ignored);
      asio::co_spawn(self->io, remote_reader(self, ch), asio::detached);
      asio::co_spawn(self->io, remote_writer(self, ch), asio::detached);
    }
  }

  // Remote client -> agent, under the agent's credit: reads no more than the credit
  // allows, so nothing waits in the relay. Each piece is read right behind the room
  // for its frame's heads, so what a read brings becomes whole frames where it lies:
  // the payload is never copied on its way to the agent.
  static awaitable<void> remote_reader(std::shared_ptr<impl> self, std::shared_ptr<tcp_channel> ch) {
    const std::size_t chunk = self->options.chunk;
    // A read waits for a whole chunk of credit: reading whatever trickles back
    // would cut the stream into ever smaller messages (a silly window). It takes
    // all the credit allows, and what it took leaves as several messages in one
    // write: acknowledgements that came together are answered together.
    const std::int64_t window = self->options.window;
    const auto threshold = std::min<std::int64_t>(static_cast<std::int64_t>(chunk), window);
    const std::size_t most_pieces = std::clamp<std::size_t>((static_cast<std::size_t>(window) + chunk - 1) / chunk, 1,
                                                            max_read_pieces);
    std::array<std::uint8_t, max_frame_heads> heads;
    const std::size_t head_room = frame_heads(ch->id, chunk, heads.data());
    const std::size_t stride = head_room + chunk;
    // Where the frames are built; never filled with zeros first.
    std::shared_ptr<std::uint8_t[]> run;
    std::size_t run_size = 0;
    std::array<asio::mutable_buffer, max_read_pieces> room;
    bool filled = false;
    for (;;) {
      while (ch->credit < threshold && !ch->agent_eof && !self->stopping) co_await ch->credit_bell.wait();
      if (ch->agent_eof || self->stopping) break;
      // Never more than the credit: nothing read waits in the relay.
      std::size_t want = std::min<std::size_t>(most_pieces * chunk, static_cast<std::size_t>(ch->credit));
      const std::size_t used = (want + chunk - 1) / chunk;
      // The frames of the last read may still wait for the writer: they keep their
      // memory. A channel that no longer fills several pieces gives the extra room back.
      if (!run || run.use_count() > 1 || run_size < used * stride || (used == 1 && run_size > stride)) {
        run_size = used * stride;
        run = std::make_shared_for_overwrite<std::uint8_t[]>(run_size);
      }
      for (std::size_t i = 0; i < used; ++i) {
        room[i] = asio::buffer(run.get() + i * stride + head_room, std::min(chunk, want));
        want -= room[i].size();
      }
      const std::span<const asio::mutable_buffer> into(room.data(), used);
      // After a read that filled what it asked for, the client has likely sent more:
      // it is read here, without a round through the scheduler. After a short read
      // the socket is empty, and the reactor's read waits for it.
      boost::system::error_code ec;
      std::size_t n = 0;
      if (filled) n = ch->sock.read_some(into, ec);
      if (!filled || ec == asio::error::would_block || ec == asio::error::try_again)
        std::tie(ec, n) = co_await ch->sock.async_read_some(into, use_tuple);
      filled = !ec && n == asio::buffer_size(into);
      if (ec || ch->agent_eof || self->stopping) {
        if (!ch->agent_eof && !self->stopping) {
          ch->remote_eof = true;
          self->send(ch->connection, proto::message{proto::data_channel_eof{ch->id, {}}});
          ch->out_bell.ring();
        }
        break;
      }
      ch->credit -= static_cast<std::int64_t>(n);
      self->send_pieces(*ch, run, n, stride, head_room);
    }
    self->finish(ch);
  }

  // The heads of a DataChannelData frame with `n` payload bytes (the WebSocket
  // frame's, then the message's own), written at `out`; returns their size.
  static std::size_t frame_heads(std::uint32_t id, std::size_t n, std::uint8_t* out) {
    std::array<std::uint8_t, proto::data_head_max> data;
    const std::size_t d = proto::encode_data_head(id, n, data.data());
    const std::size_t w = server_frame_head(0x2, d + n, out);
    std::memcpy(out + w, data.data(), d);
    return w + d;
  }

  // The `n` bytes read into `run`'s pieces, each behind `head_room` bytes, made whole
  // frames where they lie, one after the other, and sent as they are.
  void send_pieces(tcp_channel& ch, const std::shared_ptr<std::uint8_t[]>& run, std::size_t n, std::size_t stride,
                   std::size_t head_room) {
    const std::size_t chunk = stride - head_room;
    std::uint8_t* base = run.get();
    std::size_t end = 0;
    for (std::size_t i = 0; n > 0; ++i) {
      const std::size_t k = std::min(chunk, n);
      std::uint8_t* payload = base + i * stride + head_room;
      std::array<std::uint8_t, max_frame_heads> heads;
      const std::size_t h = frame_heads(ch.id, k, heads.data());
      // Only a short last piece has shorter heads: it moves up to close the gap.
      if (h != head_room) std::memmove(base + end + h, payload, k);
      std::memcpy(base + end, heads.data(), h);
      end += h + k;
      n -= k;
    }
    if (ch.connection != 0) server.send_frames(ch.connection, run, std::span<const std::uint8_t>(base, end));
  }

  // Opens the channel at the agent before anything else is done for the new remote
  // client, so the agent starts connecting its service at the earliest: the open
  // message is written at once (not in a later round of the connection's writer),
  // and with it, in the same write, what the client sent with its connection (a
  // request, usually) under the channel's credit; the reader takes over from there.
  void open_channel(tcp_channel& ch, const proto::server_endpoint& ep) {
    proto::bytes buf(options.chunk);
    proto::create_data_channel_with_id create;
    create.endpoint = ep;
    create.channel_id = ch.id;
    std::array<proto::bytes, 2> frames{proto::encode_message(proto::message{std::move(create)}), {}};
    std::size_t count = 1;
    const auto want = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(std::max<std::int64_t>(ch.credit, 0)));
    // Nothing yet, or the end: the reader sees it again.
    const auto n = want == 0 ? -1 : ::recv(ch.sock.native_handle(), buf.data(), want, MSG_DONTWAIT);
    if (n > 0) {
      ch.credit -= n;
      frames[count++] = encode_data(ch.id, buf, static_cast<std::size_t>(n));
    }
    server.send_encoded_now(ch.connection, std::span<proto::bytes>(frames.data(), count));
  }

  // The first `n` bytes of `buf` as one encoded DataChannelData. The encoding is the
  // one copy of the payload; `buf` comes back as it was.
  static proto::bytes encode_data(std::uint32_t id, proto::bytes& buf, std::size_t n) {
    const auto full = buf.size();
    buf.resize(n);
    proto::message m{proto::data_channel_data{id, std::move(buf)}};
    auto encoded = proto::encode_message(m);
    buf = std::move(m.get_if<proto::data_channel_data>()->data);
    buf.resize(full);
    return encoded;
  }

  // Agent -> remote client: every queued message in one write, each acknowledged
  // once written.
  static awaitable<void> remote_writer(std::shared_ptr<impl> self, std::shared_ptr<tcp_channel> ch) {
    std::vector<proto::bytes> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      while (ch->out.empty() && !ch->agent_eof && !ch->remote_eof && !self->stopping) {
        ch->writer_idle = true;
        co_await ch->out_bell.wait();
        ch->writer_idle = false;
      }
      if (self->stopping || (ch->out.empty() && (ch->agent_eof || ch->remote_eof))) break;
      batch.clear();
      buffers.clear();
      while (!ch->out.empty() && batch.size() < max_gather) {
        batch.push_back(std::move(ch->out.front()));
        ch->out.pop_front();
        buffers.emplace_back(asio::buffer(batch.back()) + (buffers.empty() ? ch->out_written : 0));
      }
      ch->out_written = 0;
      auto [ec, n] = co_await asio::async_write(ch->sock, buffers, use_tuple);
      if (ec) break;
      // After its end the agent has no use for credit: its channel is gone.
      if (ch->agent_eof) continue;
      for (const auto& b : batch)
        self->send(ch->connection, proto::message{proto::data_channel_ack{ch->id, static_cast<std::uint32_t>(b.size())}});
    }
    // Everything the agent sent has been written: the remote client sees the end.
    boost::system::error_code ignored;
    shut_remote(*ch);
    if (ch->agent_eof || self->stopping) ch->sock.cancel(ignored);
    self->finish(ch);
  }

  // The end goes right behind the agent's last bytes: a remote client that reads
  // to the end has its answer then, not when the relay gets round to the close.
  static void shut_remote(tcp_channel& ch) {
    if (ch.shut) return;
    ch.shut = true;
    boost::system::error_code ignored;
    ch.sock.shutdown(tcp::socket::shutdown_send, ignored);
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
    if (auto it = channels.find(ch->id); it != channels.end() && it->second == ch) channels.erase(it);
    update([&] { --open; });
  }

  void on_data(std::uint32_t id, proto::bytes data) {
    auto it = channels.find(id);
    if (it == channels.end() || it->second->agent_eof) return;
    const auto& ch = it->second;
    ch->out.push_back(std::move(data));
    if (ch->writer_idle && ch->sock.non_blocking()) {
      // Nothing is being written: once the messages at hand have been handled, what
      // they brought goes in one write from here (flush_pending), without a turn of
      // the writer, which is woken only for a rest the socket does not take. The
      // post is for messages handled outside a read of the agent's connection.
      if (!ch->flush_due) {
        ch->flush_due = true;
        to_flush.push_back(ch);
        asio::post(io, [self = shared_from_this(), ch] {
          if (ch->flush_due) self->flush_tcp(*ch);
        });
      }
      return;
    }
    ch->out_bell.ring();
  }

  // The messages one read brought are handled: their bytes go to the remote
  // clients now, before the agent's connection is read again (a read that usually
  // finds nothing) and before the reactor's next round.
  void flush_pending() {
    if (to_flush.empty()) return;
    auto due = std::move(to_flush);
    to_flush.clear();
    for (const auto& ch : due)
      if (ch->flush_due) flush_tcp(*ch);
    // The vector's room is kept for the next batch.
    due.clear();
    if (to_flush.empty()) to_flush = std::move(due);
  }

  // Writes what waits for an idle writer, acknowledging each message once all of it
  // is written (not after the agent's end: its channel is gone then).
  void flush_tcp(tcp_channel& ch) {
    ch.flush_due = false;
    if (ch.out.empty()) return;
    if (!ch.writer_idle) {
      ch.out_bell.ring();
      return;
    }
    std::array<asio::const_buffer, max_gather> buffers;
    std::size_t count = 0;
    for (auto i = ch.out.begin(); i != ch.out.end() && count < max_gather; ++i) {
      const std::size_t from = count == 0 ? ch.out_written : 0;
      buffers[count++] = asio::buffer(*i) + from;
    }
    boost::system::error_code ec;
    auto n = ch.sock.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
    if (ec) n = 0;
    while (!ch.out.empty() && n >= ch.out.front().size() - ch.out_written) {
      n -= ch.out.front().size() - ch.out_written;
      const auto size = static_cast<std::uint32_t>(ch.out.front().size());
      ch.out.pop_front();
      ch.out_written = 0;
      if (!ch.agent_eof) send(ch.connection, proto::message{proto::data_channel_ack{ch.id, size}});
    }
    ch.out_written += n;
    if (!ch.out.empty()) ch.out_bell.ring();
    else if (ch.agent_eof) shut_remote(ch);
  }

  void on_ack(std::uint32_t id, std::uint32_t consumed) {
    if (auto it = channels.find(id); it != channels.end()) {
      it->second->credit += consumed;
      it->second->credit_bell.ring();
    } else if (auto u = udp_channels.find(id); u != udp_channels.end()) {
      u->second->credit += consumed;
    }
  }

  void on_eof(std::uint32_t id) {
    if (auto it = channels.find(id); it != channels.end()) {
      auto ch = it->second;
      ch->agent_eof = true;
      // The writer first writes what is queued, then ends the reader (no system
      // call: its read is cancelled).
      ch->out_bell.ring();
      ch->credit_bell.ring();
    }
  }

  // ---- UDP: one channel per endpoint, each datagram tagged with its peer ----

  // Datagrams are taken many per system call while the socket holds some; after a
  // short batch the socket is waited on (arming the wait checks the socket again, so
  // a datagram that came meanwhile completes it at once).
  static awaitable<void> udp_reader(std::shared_ptr<impl> self, std::shared_ptr<endpoint_state> e) {
    auto u = e->udp;
    constexpr std::size_t batch = 16;
    constexpr std::size_t datagram_max = 65536;
    std::vector<std::uint8_t> buf(batch * datagram_max);
    std::array<iovec, batch> iov;
    std::array<sockaddr_in, batch> from;
    std::array<mmsghdr, batch> headers;
    for (;;) {
      for (std::size_t i = 0; i < batch; ++i) {
        iov[i] = iovec{buf.data() + i * datagram_max, datagram_max};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &from[i];
        headers[i].msg_hdr.msg_namelen = sizeof(from[i]);
      }
      const int got = ::recvmmsg(u->sock.native_handle(), headers.data(), batch, MSG_DONTWAIT, nullptr);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        auto [ec] = co_await u->sock.async_wait(udp::socket::wait_read, use_tuple);
        if (ec || self->stopping) co_return;
        continue;
      }
      if (got < 0 || self->stopping) co_return;
      for (int i = 0; i < got; ++i) {
        if (from[i].sin_family != AF_INET) continue;
        self->udp_from_remote(e, from[i], buf.data() + i * datagram_max, headers[i].msg_len);
      }
      if (static_cast<std::size_t>(got) < batch) {
        auto [ec] = co_await u->sock.async_wait(udp::socket::wait_read, use_tuple);
        if (ec || self->stopping) co_return;
      }
    }
  }

  void udp_from_remote(const std::shared_ptr<endpoint_state>& e, const sockaddr_in& from, const std::uint8_t* p,
                       std::size_t n) {
    auto& u = *e->udp;
    if (u.connection == 0) return;  // offline
    if (u.id == 0) {
      u.id = ++next_channel;
      udp_channels[u.id] = e->udp;
      u.credit = options.window;
      update([&] { ++opened; });
      proto::create_data_channel_with_id create;
      create.endpoint = e->ep;
      create.channel_id = u.id;
      send(u.connection, proto::message{std::move(create)});
    }
    // Datagrams beyond the credit are dropped, as a network would.
    if (u.credit < static_cast<std::int64_t>(n)) return;
    u.credit -= static_cast<std::int64_t>(n);
    proto::data_channel_data_udp d;
    d.channel_id = u.id;
    d.data.assign(p, p + n);
    d.socket_addr = proto::socket_addr{proto::socket_addr_v4{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
    send(u.connection, proto::message{std::move(d)});
  }

  void on_udp(proto::data_channel_data_udp d) {
    auto it = udp_channels.find(d.channel_id);
    if (it == udp_channels.end()) return;
    auto u = it->second;
    udp::endpoint to;
    if (d.socket_addr) {
      if (auto* v4 = std::get_if<proto::socket_addr_v4>(&d.socket_addr->addr))
        to = udp::endpoint(asio::ip::address_v4(v4->ip), static_cast<std::uint16_t>(v4->port));
    }
    u->out.push_back({to, std::move(d.data), d.channel_id, u->connection});
    if (u->flush_posted) return;
    u->flush_posted = true;
    asio::post(io, [self = shared_from_this(), u] { self->flush_udp(*u); });
  }

  // Every datagram for the remote clients in as few system calls as the socket
  // takes, then each acknowledged, delivered or not: the credit must come back.
  void flush_udp(udp_state& u) {
    u.flush_posted = false;
    constexpr std::size_t batch = 64;
    std::array<mmsghdr, batch> headers;
    std::array<iovec, batch> iov;
    for (std::size_t first = 0; first < u.out.size(); first += batch) {
      std::size_t n = 0;
      for (std::size_t i = first; i < u.out.size() && n < batch; ++i) {
        auto& o = u.out[i];
        if (o.to.port() == 0) continue;  // no usable address: acknowledged only
        iov[n] = iovec{o.data.data(), o.data.size()};
        headers[n] = mmsghdr{};
        headers[n].msg_hdr.msg_iov = &iov[n];
        headers[n].msg_hdr.msg_iovlen = 1;
        headers[n].msg_hdr.msg_name = o.to.data();
        headers[n].msg_hdr.msg_namelen = static_cast<socklen_t>(o.to.size());
        ++n;
      }
      for (std::size_t sent = 0; sent < n;) {
        const int r = ::sendmmsg(u.sock.native_handle(), headers.data() + sent, static_cast<unsigned>(n - sent),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
          sent += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
          continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;  // no room: the rest is lost, as on a network
        } else {
          ++sent;  // that one could not be sent (a remote client gone); the next may
        }
      }
    }
    for (const auto& o : u.out)
      send(o.connection, proto::message{proto::data_channel_ack{o.channel, static_cast<std::uint32_t>(o.data.size())}});
    u.out.clear();
  }

  void shut_down() {
    if (stopping) return;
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
  server_.on_message([weak](test_server::peer& p, proto::message& m) {
    auto st = weak.lock();
    return st && st->on_message(p.id(), m);
  });
  server_.on_connection_end([weak](std::uint64_t connection) {
    if (auto st = weak.lock()) st->on_connection_end(connection);
  });
  server_.on_batch_end([weak] {
    if (auto st = weak.lock()) st->flush_pending();
  });
  server_.on_stop([weak] {
    if (auto st = weak.lock()) st->shut_down();
  });
}

test_relay::~test_relay() { stop(); }

void test_relay::stop() {
  auto st = impl_;
  if (st->stop_requested.exchange(true)) return;
  server_.on_message(nullptr);
  server_.on_connection_end(nullptr);
  server_.on_batch_end(nullptr);
  server_.run_on_server_thread([st] { st->shut_down(); });
}

std::vector<proto::server_endpoint> test_relay::endpoints() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->acked;
}

std::optional<proto::server_endpoint> test_relay::wait_for_endpoint(std::chrono::milliseconds limit,
                                                                    std::size_t from) const {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->acked_changed.wait_for(lock, limit, [&] { return impl_->acked.size() > from; })) return std::nullopt;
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
