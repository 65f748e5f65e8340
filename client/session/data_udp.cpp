// The UDP body of a data channel: one local socket per remote peer, connected to the
// service, so the service sees every peer as a distinct source and its answers go
// back to the right one.
//
// One coroutine serves the whole channel by polling, as the TCP body does: the
// server's datagrams, every peer socket, the channel's credit, the fair queue's
// room and the peers' idle deadline. Each socket wait in flight, and the one idle
// timer, set a flag and ring the channel's signal when they complete; when nothing
// can move, the body waits on that signal. An idle peer costs its socket and one
// pending wait, no coroutine frame; a datagram from the server is sent to the
// service by the session itself while the body is idle (inbound_sink), without a
// turn of this task. Waiting for credit never stops the server's datagrams from
// reaching the service, and the session's routing never waits for this task.
//
// The body ends with one exit reason; the end of a peer (idle, a receive error, the
// channel's close) is never a failure of the channel.

#include "client/session/data_channel_task.hpp"
#include "client/session/local_connect.hpp"
#include "client/session/socket_addr.hpp"
#include "common/log.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <string_view>
#include <unordered_map>

namespace qvx::client::detail {

namespace asio = boost::asio;
using asio::ip::udp;
using clock = std::chrono::steady_clock;

namespace {
constexpr const char* log_target = "quorvex_client::client";
// The longest datagram carried; a longer one from the service is dropped, not cut.
constexpr std::size_t datagram_max = 2048;
// Datagrams from the server for one peer waiting for room in its socket.
constexpr std::size_t peer_queue_size = 1024;
// Datagrams taken from a peer's socket in one system call.
constexpr std::size_t read_batch = 16;
// Items taken from the inbound queue, and steps taken, before others get a turn.
constexpr int items_per_step = 64;
constexpr int steps_per_turn = 64;

// Every channel of a thread reads into these; each message gets exactly the bytes
// read.
struct read_scratch {
  std::array<std::array<std::uint8_t, datagram_max>, read_batch> buffers;
  std::array<iovec, read_batch> iov;
  std::array<mmsghdr, read_batch> headers;
};
read_scratch& scratch() {
  thread_local read_scratch s;
  return s;
}

// The whole socket address (flow information and scope id included), as the key
// of a peer: two addresses that differ only in those are two peers.
struct peer_key {
  std::array<char, sizeof(sockaddr_in6)> raw{};
  std::uint8_t size = 0;
  explicit peer_key(const udp::endpoint& ep) : size(static_cast<std::uint8_t>(ep.size())) {
    std::memcpy(raw.data(), ep.data(), std::min<std::size_t>(ep.size(), raw.size()));
  }
  std::string_view view() const noexcept { return {raw.data(), size}; }
  bool operator==(const peer_key& o) const noexcept { return view() == o.view(); }
};
struct peer_key_hash {
  std::size_t operator()(const peer_key& k) const noexcept { return std::hash<std::string_view>{}(k.view()); }
};

// What the operations in flight share with the body. Their completions set a flag,
// queue the peer for the body's attention and ring the channel's signal; they keep
// this alive, so one that comes after the body has ended finds it still there.
struct peer_link;
struct channel_link {
  explicit channel_link(std::shared_ptr<async::notify> b, const asio::any_io_executor& ex)
      : bell(std::move(b)), idle_timer(ex) {}
  const std::shared_ptr<async::notify> bell;
  // Peers whose socket waits have completed, in the order they did.
  std::deque<std::shared_ptr<peer_link>> ready;
  asio::steady_timer idle_timer;
  bool timer_armed = false;
  bool timer_fired = false;
  bool room_waiting = false;  // a wait for room in the fair queue is pending
};

struct peer_link : std::enable_shared_from_this<peer_link> {
  peer_link(udp::socket s, const udp::endpoint& p) : sock(std::move(s)), peer(p), address(socket_addr_to_message(p)) {}
  udp::socket sock;
  const udp::endpoint peer;
  const proto::socket_addr address;  // the peer as messages carry it
  clock::time_point last_active = clock::now();
  // Datagrams from the server that the socket had no room for, oldest first (a
  // list: nothing allocated while it is empty, which it nearly always is).
  std::list<proto::bytes> waiting;
  bool read_waiting = false;   // a wait for readability is pending
  bool write_waiting = false;  // a wait for room in the socket is pending
  bool readable = false;       // the read wait completed: read before waiting again
  bool queued = false;         // in channel_link::ready
  bool failed = false;         // a send failed: the peer ended without a report
  bool gone = false;           // dropped; late completions find nothing to do
  boost::system::error_code read_ec;
};

struct on_peer_ready {
  std::shared_ptr<channel_link> channel;
  std::shared_ptr<peer_link> peer;
  bool reading;
  void operator()(boost::system::error_code ec) const {
    if (reading) {
      peer->read_waiting = false;
      peer->readable = true;
      peer->read_ec = ec;
    } else {
      peer->write_waiting = false;
    }
    if (!peer->gone && !peer->queued) {
      peer->queued = true;
      channel->ready.push_back(peer);
    }
    // The last act of this handler: the body may resume right here.
    channel->bell->notify_all_here();
  }
};

struct on_idle_timer {
  std::shared_ptr<channel_link> channel;
  void operator()(boost::system::error_code ec) const {
    channel->timer_armed = false;
    if (ec) return;
    channel->timer_fired = true;
    channel->bell->notify_all_here();
  }
};

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A datagram from the service, ready to go to the server once credit allows.
struct outbound_datagram {
  proto::message msg;
  std::uint32_t size;
};

class udp_body final : public inbound_sink {
 public:
  udp_body(std::shared_ptr<channel_link> link, const fair_sender& fair, data_channel& ch,
           async::bounded_receiver<inbound_data>& inbound, const data_channel_options& options)
      : link_(std::move(link)), fair_(fair), room_(fair.room_signal()), ch_(ch), inbound_(inbound),
        idle_(options.udp_idle_timeout) {}
  // However the body ends, cancelled included, nothing of it stays open.
  ~udp_body() { close_all(false); }
  udp_body(const udp_body&) = delete;
  udp_body& operator=(const udp_body&) = delete;

  // The session sends a datagram to its peer's service at once while this body has
  // nothing queued: the common case costs the task no turn. A datagram for a peer
  // without a socket yet, or one whose socket is full, is left to the body.
  bool write_now(inbound_data& item) override {
    if (done() || !item.peer) return false;
    auto it = peers_.find(peer_key(*item.peer));
    if (it == peers_.end()) return false;
    auto& peer = *it->second;
    if (peer.write_waiting || !peer.waiting.empty()) return false;
    const auto sent = send_to_service(peer, item.data);
    if (sent == send_result::would_block) return false;
    acknowledge(item.data.size());
    if (sent == send_result::failed) drop_peer(peer);
    return true;
  }

  // One round over every source: true when anything moved. An exit reason or a
  // failure, once set, ends the body.
  bool step() {
    if (ch_.is_closed()) {
      if (auto why = ch_.failure()) {
        failure_ = error(std::move(*why));
      } else {
        QVX_TRACE(log_target, "Data channel {} closed", ch_);
        if (fair_.is_closed()) end(channel_exit::session_ended);
        else end(ch_.is_aborted() ? channel_exit::aborted : channel_exit::server_closed);
      }
      return false;
    }
    bool moved = step_inbound();
    if (done() || creating_) return moved;
    moved |= step_outbound();
    if (!done()) moved |= step_peers();
    if (!done()) moved |= step_idle();
    return moved;
  }

  bool done() const noexcept { return exit_.has_value() || failure_.has_value(); }

  // The end of the body: every peer ends as an idle one does.
  void finish() { close_all(true); }
  result<channel_exit> outcome() && {
    if (failure_) return std::move(*failure_);
    return *exit_;
  }

  // A datagram whose peer needs a socket first (see add_peer).
  std::optional<inbound_data> take_creation() {
    std::optional<inbound_data> out;
    out.swap(creating_);
    return out;
  }

  // A new peer's socket, bound to an ephemeral port of the service's address family
  // and connected to the service, with its first datagram; or the failure to make
  // one (the datagram is then dropped).
  void add_peer(result<udp::socket> sock, inbound_data item) {
    const auto& p = *item.peer;
    if (!sock) {
      QVX_ERROR(log_target, "Failed to create UDP forwarder for {}: {}", peer_text(p), sock.error().joined());
      acknowledge(item.data.size());
      return;
    }
    auto peer = std::make_shared<peer_link>(std::move(*sock), p);
    QVX_TRACE(log_target, "UDP forwarder created for {} on {}", peer_text(p), ch_);
    peers_.emplace(peer_key(p), peer);
    arm_read(*peer);
    arm_idle(peer->last_active + idle_);
    deliver(*peer, std::move(item.data));
  }

 private:
  enum class send_result { sent, would_block, failed };

  void end(channel_exit why) {
    if (!exit_ && !failure_) exit_ = why;
  }

  // The server's credit comes back for every datagram it sent, forwarded or not,
  // so drops never shrink its window. Never refused for a full group; refused only
  // once the session has ended, which closes the channel too.
  void acknowledge(std::size_t n) {
    ch_.written(n);
    proto::message ack{proto::data_channel_ack{ch_.id(), static_cast<std::uint32_t>(n)}};
    (void)fair_.try_send(std::move(ack));
  }

  send_result send_to_service(peer_link& peer, const proto::bytes& data) {
    for (;;) {
      const auto n = ::send(peer.sock.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        peer.last_active = clock::now();
        return send_result::sent;
      }
      if (errno == EINTR) continue;
      if (would_block(errno)) return send_result::would_block;
      // "Failed to send UDP traffic to the service": the peer ends; the error is not
      // reported.
      peer.failed = true;
      return send_result::failed;
    }
  }

  // ---- server -> service --------------------------------------------------------

  bool step_inbound() {
    bool moved = false;
    ch_.set_sink(nullptr);
    for (int i = 0; i < items_per_step; ++i) {
      auto item = inbound_.try_recv();
      if (!item) {
        ch_.set_sink(this);
        return moved;
      }
      moved = true;
      if (!item->peer) {
        QVX_DEBUG(log_target, "UDP datagram without a peer address for {}, dropped", ch_);
        acknowledge(item->data.size());
        continue;
      }
      auto it = peers_.find(peer_key(*item->peer));
      if (it == peers_.end()) {
        creating_ = std::move(item);
        return moved;
      }
      deliver(*it->second, std::move(item->data));
    }
    return moved;
  }

  // Sends now, or queues behind what the peer's socket has not taken yet. A failed
  // send ends the peer (`peer` is gone then).
  void deliver(peer_link& peer, proto::bytes data) {
    const auto size = data.size();
    if (peer.waiting.empty() && !peer.write_waiting) {
      const auto sent = send_to_service(peer, data);
      if (sent != send_result::would_block) {
        acknowledge(size);
        if (sent == send_result::failed) drop_peer(peer);
        return;
      }
    }
    if (peer.waiting.size() >= peer_queue_size) {
      QVX_WARN(log_target, "UDP forwarder queue for {} on {} is full, datagram dropped", peer_text(peer.peer), ch_);
      acknowledge(size);
      return;
    }
    peer.waiting.push_back(std::move(data));
    if (!peer.write_waiting) arm_write(peer);
  }

  // A failed send ends the peer (`peer` is gone then).
  void flush_waiting(peer_link& peer) {
    while (!peer.waiting.empty()) {
      const auto r = send_to_service(peer, peer.waiting.front());
      if (r == send_result::would_block) {
        arm_write(peer);
        return;
      }
      acknowledge(peer.waiting.front().size());
      peer.waiting.pop_front();
      if (r == send_result::failed) {
        drop_peer(peer);
        return;
      }
    }
  }

  // ---- service -> server --------------------------------------------------------

  // Reads at most one batch, only when everything read before has gone to the
  // server: a channel short of credit leaves the datagrams in the sockets.
  void read_peer(peer_link& peer) {
    peer.readable = false;
    if (peer.read_ec) {
      drop_peer(peer);  // a receive error ends the peer without a report
      return;
    }
    auto& s = scratch();
    for (std::size_t i = 0; i < read_batch; ++i) {
      s.iov[i] = iovec{s.buffers[i].data(), datagram_max};
      s.headers[i] = mmsghdr{};
      s.headers[i].msg_hdr.msg_iov = &s.iov[i];
      s.headers[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC gives each datagram's real length, so one cut to the buffer is seen
    // and dropped rather than forwarded incomplete.
    int got;
    do {
      got = ::recvmmsg(peer.sock.native_handle(), s.headers.data(), read_batch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (would_block(errno)) {
        arm_read(peer);
        return;
      }
      drop_peer(peer);
      return;
    }
    peer.last_active = clock::now();
    for (int i = 0; i < got; ++i) {
      const std::size_t n = s.headers[i].msg_len;
      if (n > datagram_max) {
        QVX_WARN(log_target, "UDP datagram of {} bytes from the service for {} exceeds {} bytes, dropped", n,
                 peer_text(peer.peer), datagram_max);
        continue;
      }
      const auto* b = s.buffers[i].data();
      outbound_.push_back(outbound_datagram{
          proto::message{proto::data_channel_data_udp{ch_.id(), proto::bytes(b, b + n), peer.address}},
          static_cast<std::uint32_t>(n)});
    }
    if (static_cast<std::size_t>(got) == read_batch) {
      // More may be waiting: read again once this batch has gone.
      peer.readable = true;
      queue_attention(peer);
    } else {
      // Drained for now. Arming re-checks the socket, so a datagram that came in
      // meanwhile completes the wait at once.
      arm_read(peer);
    }
  }

  bool step_outbound() {
    bool moved = false;
    while (!outbound_.empty()) {
      auto& front = outbound_.front();
      if (!credit_taken_) {
        const auto r = ch_.try_take_capacity(front.size);
        if (r == data_channel::try_capacity_result::insufficient) return moved;  // credit rings the signal
        if (r == data_channel::try_capacity_result::closed) return moved;        // the next step ends the body
        credit_taken_ = true;
      }
      if (link_->room_waiting) return moved;
      const auto ticket = room_->prepare();
      switch (fair_.try_send(std::move(front.msg))) {
        case async::try_send_status::sent:
          outbound_.pop_front();
          credit_taken_ = false;
          moved = true;
          continue;
        case async::try_send_status::full:
          link_->room_waiting = true;
          room_->async_wait(ticket, asio::bind_executor(link_->idle_timer.get_executor(), detail::on_fair_room<channel_link>{link_}));
          return moved;
        case async::try_send_status::closed: break;
      }
      QVX_TRACE(log_target, "Failed to send UDP traffic to the server for {}: {}", ch_,
                async::to_string(async::send_status::closed));
      end(channel_exit::session_ended);
      return true;
    }
    return moved;
  }

  // ---- peers --------------------------------------------------------------------

  bool step_peers() {
    bool moved = false;
    // The peers queued now; one queued again during the round waits for the next.
    for (auto pending = link_->ready.size(); pending > 0 && !done(); --pending) {
      auto peer = std::move(link_->ready.front());
      link_->ready.pop_front();
      peer->queued = false;
      if (peer->gone) continue;
      if (!peer->write_waiting && !peer->waiting.empty()) {
        flush_waiting(*peer);
        moved = true;
        if (peer->gone) continue;
      }
      if (!peer->readable) continue;
      if (!outbound_.empty() && !peer->read_ec) {
        // Its turn comes with credit or room; its socket keeps the datagrams.
        queue_attention(*peer);
        continue;
      }
      read_peer(*peer);
      moved = true;
      moved |= step_outbound();
    }
    return moved;
  }

  bool step_idle() {
    if (!link_->timer_fired) return false;
    link_->timer_fired = false;
    const auto now = clock::now();
    std::optional<clock::time_point> next;
    std::vector<std::shared_ptr<peer_link>> idle;
    for (auto& [key, peer] : peers_) {
      const auto due = peer->last_active + idle_;
      if (due <= now) idle.push_back(peer);
      else if (!next || due < *next) next = due;
    }
    for (auto& peer : idle) drop_peer(*peer);
    if (next) arm_idle(*next);
    return !idle.empty();
  }

  // ---- waits and ends ----------------------------------------------------------------

  void queue_attention(peer_link& peer) {
    if (peer.queued || peer.gone) return;
    peer.queued = true;
    link_->ready.push_back(peer.shared_from_this());
  }

  void arm_read(peer_link& peer) {
    if (peer.read_waiting || peer.gone) return;
    peer.read_waiting = true;
    peer.sock.async_wait(udp::socket::wait_read, on_peer_ready{link_, peer.shared_from_this(), true});
  }

  void arm_write(peer_link& peer) {
    if (peer.write_waiting || peer.gone) return;
    peer.write_waiting = true;
    peer.sock.async_wait(udp::socket::wait_write, on_peer_ready{link_, peer.shared_from_this(), false});
  }

  // The timer rings at `due` at the latest; the peers' own deadlines are checked
  // when it does, so a busy peer never re-arms it.
  void arm_idle(clock::time_point due) {
    if (link_->timer_armed) return;
    link_->timer_armed = true;
    link_->idle_timer.expires_at(due);
    link_->idle_timer.async_wait(on_idle_timer{link_});
  }

  // `report`: the peer's end is logged (unless it failed) and the server's credit
  // for what never reached the service comes back.
  void close_peer(peer_link& peer, bool report) {
    peer.gone = true;
    boost::system::error_code ignored;
    peer.sock.close(ignored);  // ends the waits in flight
    if (report) {
      for (const auto& d : peer.waiting) acknowledge(d.size());
      if (!peer.failed) QVX_DEBUG(log_target, "UDP forwarder dropped for {} on {}", peer_text(peer.peer), ch_);
    }
    peer.waiting.clear();
  }

  // The next datagram from this peer gets a new socket, with a new local port.
  void drop_peer(peer_link& peer) {
    auto keep = peer.shared_from_this();
    close_peer(peer, true);
    peers_.erase(peer_key(peer.peer));
  }

  void close_all(bool report) {
    ch_.set_sink(nullptr);
    for (auto& [key, peer] : peers_) close_peer(*peer, report);
    peers_.clear();
    boost::system::error_code ignored;
    link_->idle_timer.cancel();
    link_->ready.clear();
  }

  const std::shared_ptr<channel_link> link_;
  const fair_sender& fair_;
  const std::shared_ptr<async::notify> room_;
  data_channel& ch_;
  async::bounded_receiver<inbound_data>& inbound_;
  const std::chrono::milliseconds idle_;

  std::unordered_map<peer_key, std::shared_ptr<peer_link>, peer_key_hash> peers_;
  std::optional<inbound_data> creating_;
  std::deque<outbound_datagram> outbound_;
  bool credit_taken_ = false;  // for the front of outbound_

  std::optional<channel_exit> exit_;
  std::optional<error> failure_;
};

asio::awaitable<result<udp::socket>> open_peer_socket(const std::string& local_addr) {
  auto addrs = co_await resolve_local(local_addr);
  if (!addrs) co_return std::move(addrs.error());
  const udp::endpoint target(addrs->front().address(), addrs->front().port());
  const auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  const auto any = target.address().is_v4() ? udp::endpoint(udp::v4(), 0) : udp::endpoint(udp::v6(), 0);
  sock.open(any.protocol(), ec);
  if (!ec) sock.bind(any, ec);
  if (ec) co_return error("Failed to bind UDP socket", ec);
  sock.connect(target, ec);
  if (ec) co_return error("Failed to connect UDP socket", ec);
  co_return std::move(sock);
}

}  // namespace

asio::awaitable<result<channel_exit>> run_udp_channel(const std::string& local_addr, const fair_sender& fair,
                                                      const std::shared_ptr<data_channel>& channel,
                                                      async::bounded_receiver<inbound_data>& inbound,
                                                      const data_channel_options& options) {
  QVX_TRACE(log_target, "Handling client UDP channel {} to {}", *channel, local_addr);
  const auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<channel_link>(channel->signal(), ex);
  udp_body body(link, fair, *channel, inbound, options);
  int steps = 0;
  while (!body.done()) {
    const auto ticket = channel->signal()->prepare();
    const bool moved = body.step();
    if (auto item = body.take_creation()) {
      // Making a peer's socket may ask the resolver; the channel's other datagrams
      // wait meanwhile.
      auto sock = co_await open_peer_socket(local_addr);
      body.add_peer(std::move(sock), std::move(*item));
      continue;
    }
    if (moved) {
      if (++steps < steps_per_turn) continue;
      steps = 0;
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (body.done()) break;
    steps = 0;
    co_await channel->signal()->wait(ticket);
  }
  body.finish();
  co_return std::move(body).outcome();
}

}  // namespace qvx::client::detail
