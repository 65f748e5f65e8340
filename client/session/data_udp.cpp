// The UDP body of a data channel: one forwarder per remote peer, each with a local
// socket of its own connected to the service, so the service sees every peer as a
// distinct source and its answers go back to the right one.

#include "client/session/data_channel_task.hpp"
#include "client/session/local_connect.hpp"
#include "client/session/socket_addr.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace qvx::client::detail {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* log_target = "quorvex_client::client";
constexpr std::size_t datagram_max = 2048;
constexpr std::size_t forwarder_queue_size = 1024;

struct udp_peer {
  async::bounded_sender<proto::bytes> tx;
};
// Keyed by the raw socket address, so flow information and scope id count too.
using peer_map = concurrent_map<std::string, udp_peer>;

std::string peer_key(const udp::endpoint& ep) { return {reinterpret_cast<const char*>(ep.data()), ep.size()}; }

struct forwarder {
  forwarder(udp::socket s, udp::endpoint p, async::bounded_receiver<proto::bytes> q, fair_sender fs,
            std::shared_ptr<data_channel> c, std::shared_ptr<peer_map> pm, std::shared_ptr<const udp_peer> e,
            std::chrono::milliseconds idle_timeout)
      : sock(std::move(s)), peer(p), key(peer_key(p)), queue(std::move(q)), fair(std::move(fs)), ch(std::move(c)),
        peers(std::move(pm)), entry(std::move(e)), idle(idle_timeout) {}

  udp::socket sock;
  udp::endpoint peer;
  std::string key;
  async::bounded_receiver<proto::bytes> queue;
  fair_sender fair;
  std::shared_ptr<data_channel> ch;
  std::shared_ptr<peer_map> peers;
  std::shared_ptr<const udp_peer> entry;  // to remove only our own entry
  std::chrono::milliseconds idle;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::optional<error> failure;

  void touch() { last_activity = std::chrono::steady_clock::now(); }
};

asio::awaitable<void> to_service(forwarder& f) {
  for (;;) {
    // The queue ends only with the channel's body, whose channel is closing.
    auto d = co_await f.queue.recv();
    if (!d) co_return;
    f.touch();
    auto [ec, n] = co_await f.sock.async_send(asio::buffer(*d), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      f.failure = error("Failed to send UDP traffic to the service", ec);
      co_return;
    }
    proto::message ack{proto::data_channel_ack{f.ch->id(), static_cast<std::uint32_t>(d->size())}};
    if (co_await f.fair.send(std::move(ack)) != async::send_status::sent) {
      f.failure = error("Failed to send UDP traffic ack to the server");
      co_return;
    }
  }
}

asio::awaitable<void> from_service(forwarder& f) {
  std::array<std::uint8_t, datagram_max> buf;
  for (;;) {
    auto [wec] = co_await f.sock.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    // MSG_TRUNC makes the call return the datagram's real length, so one cut to the
    // buffer is seen and dropped rather than forwarded incomplete.
    const auto got = ::recv(f.sock.native_handle(), buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return;  // a receive error ends the forwarder quietly
    }
    const auto n = static_cast<std::size_t>(got);
    f.touch();
    if (n > buf.size()) {
      QVX_WARN(log_target, "UDP datagram of {} bytes from the service for {} exceeds {} bytes, dropped", n,
               peer_text(f.peer), buf.size());
      continue;
    }
    if (co_await f.ch->wait_for_capacity(static_cast<std::uint32_t>(n)) != data_channel::capacity_result::taken)
      co_return;
    proto::message m{proto::data_channel_data_udp{f.ch->id(), proto::bytes(buf.begin(), buf.begin() + got),
                                                  socket_addr_to_message(f.peer)}};
    if (co_await f.fair.send(std::move(m)) != async::send_status::sent) {
      f.failure = error("Failed to send UDP traffic to the server");
      co_return;
    }
  }
}

asio::awaitable<void> idle_watch(forwarder& f) {
  asio::steady_timer timer(f.sock.get_executor());
  for (;;) {
    const auto due = f.last_activity + f.idle;
    if (std::chrono::steady_clock::now() >= due) co_return;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> channel_closed(forwarder& f) {
  co_await f.ch->wait_closed();
  QVX_TRACE(log_target, "Data channel {} closed", *f.ch);
}

asio::awaitable<void> run_udp_forwarder(std::shared_ptr<forwarder> f) {
  QVX_TRACE(log_target, "UDP forwarder created for {} on {}", peer_text(f->peer), *f->ch);
  // The session closes the channel when it ends, which ends every forwarder.
  auto all = to_service(*f) || from_service(*f) || idle_watch(*f) || channel_closed(*f);
  co_await std::move(all);
  f->peers->erase_if_same(f->key, f->entry.get());
  if (!f->failure) QVX_DEBUG(log_target, "UDP forwarder dropped for {} on {}", peer_text(f->peer), *f->ch);
}

struct udp_channel {
  const fair_sender& fair;
  std::shared_ptr<data_channel> ch;
  async::bounded_receiver<inbound_data>& inbound;
  const std::string& local_addr;
  const data_channel_options& options;
  std::shared_ptr<peer_map> peers = std::make_shared<peer_map>();
};

// The server's credit for a datagram that is not forwarded is still given back, so
// drops never shrink the server's window. Never waits: the channel's loop must not.
void ack_dropped(const udp_channel& st, std::size_t n) {
  proto::message ack{proto::data_channel_ack{st.ch->id(), static_cast<std::uint32_t>(n)}};
  (void)st.fair.try_send(std::move(ack));
}

asio::awaitable<result<std::shared_ptr<const udp_peer>>> create_forwarder(udp_channel& st, const udp::endpoint& peer) {
  auto addrs = co_await resolve_local(st.local_addr);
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
  auto [tx, rx] = async::make_bounded_channel<proto::bytes>(forwarder_queue_size);
  auto entry = std::make_shared<udp_peer>(udp_peer{std::move(tx)});
  auto f = std::make_shared<forwarder>(std::move(sock), peer, std::move(rx), st.fair, st.ch, st.peers, entry,
                                       st.options.udp_idle_timeout);
  st.peers->insert(f->key, entry);
  async::task::spawn(ex, run_udp_forwarder(std::move(f)), async::task::placement::same_thread).detach();
  co_return std::shared_ptr<const udp_peer>(std::move(entry));
}

asio::awaitable<void> deliver(udp_channel& st, inbound_data item) {
  const auto size = item.data.size();
  if (!item.peer) {
    QVX_DEBUG(log_target, "UDP datagram without a peer address for {}, dropped", *st.ch);
    ack_dropped(st, size);
    co_return;
  }
  std::shared_ptr<const udp_peer> entry = st.peers->find(peer_key(*item.peer));
  if (!entry) {
    auto created = co_await create_forwarder(st, *item.peer);
    if (!created) {
      QVX_ERROR(log_target, "Failed to create UDP forwarder for {}: {}", peer_text(*item.peer),
                created.error().joined());
      ack_dropped(st, size);
      co_return;
    }
    entry = std::move(*created);
  }
  switch (entry->tx.try_send(std::move(item.data))) {
    case async::try_send_status::sent: co_return;
    case async::try_send_status::full:
      // A forwarder held up by credit must not hold up the channel, nor through it
      // the session that alone can bring that credit.
      QVX_WARN(log_target, "UDP forwarder queue for {} on {} is full, datagram dropped", peer_text(*item.peer),
               *st.ch);
      break;
    case async::try_send_status::closed: break;
  }
  ack_dropped(st, size);
}

asio::awaitable<void> serve_inbound(udp_channel& st) {
  const auto bell = st.ch->signal();
  for (;;) {
    const auto t = bell->prepare();
    if (auto item = st.inbound.try_recv()) {
      co_await deliver(st, std::move(*item));
      continue;
    }
    if (st.ch->is_closed()) {
      QVX_TRACE(log_target, "Data channel {} closed", *st.ch);
      co_return;
    }
    co_await bell->wait(t);
  }
}

}  // namespace

asio::awaitable<result<channel_exit>> run_udp_channel(const std::string& local_addr, const fair_sender& fair,
                                                      const std::shared_ptr<data_channel>& channel,
                                                      async::bounded_receiver<inbound_data>& inbound,
                                                      const data_channel_options& options) {
  QVX_TRACE(log_target, "Handling client UDP channel {} to {}", *channel, local_addr);
  udp_channel st{fair, channel, inbound, local_addr, options};
  // Runs until the channel is closed, by the server or by the session's end.
  co_await serve_inbound(st);
  if (auto why = channel->failure()) co_return error(std::move(*why));
  // Forwarders watch the channel, which the common end closes next.
  co_return channel_exit::server_closed;
}

}  // namespace qvx::client::detail
