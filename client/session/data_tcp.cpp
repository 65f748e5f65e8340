// The TCP body of a data channel: one coroutine serving both directions by polling.
// Each direction keeps its own state and advances whenever it can; when neither
// can, the body waits on the channel's one signal, which the session rings for
// items, credit and the close, and which the socket and fair-queue waits in flight
// ring when they complete. So waiting for send credit (service -> server) never
// stops the server's bytes from being written (server -> service), the session's
// routing never waits for this task, and an idle channel costs one frame and one
// pending socket wait.
//
// The body ends with one exit reason. Only a failure is reported; the service or
// the server closing the channel, or the session ending, are quiet ends, and a
// cancelled task (the runtime going away) reports nothing either.

#include "client/session/data_channel_task.hpp"
#include "client/session/local_connect.hpp"
#include "common/log.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace qvx::client::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr const char* log_target = "quorvex_client::client";
constexpr std::size_t read_chunk = 16384;
// Steps taken without giving the other tasks of the thread a turn.
constexpr int steps_per_turn = 64;
// Messages of a burst queued before the session gets its turn to write them.
constexpr int hand_over_at = 2;

// Every channel of a thread reads into this, and each message gets exactly the
// bytes read: no read buffer is zero-filled, and none is held while a service is
// quiet or while its bytes wait for credit.
std::uint8_t* read_scratch() {
  thread_local std::array<std::uint8_t, read_chunk> buffer;
  return buffer.data();
}

// What the operations in flight share with the body. Their completions set a flag
// and ring the channel's signal; they keep this alive, so one that comes after the
// body has ended finds it still there.
struct tcp_link {
  tcp_link(tcp::socket s, std::shared_ptr<async::notify> b) : sock(std::move(s)), bell(std::move(b)) {}
  tcp::socket sock;
  const std::shared_ptr<async::notify> bell;
  bool read_waiting = false;   // a wait for readability is pending
  // Just connected: a service has rarely sent anything yet, so the first read
  // waits for it rather than trying first (arming the wait checks the socket).
  bool fresh = true;
  bool write_waiting = false;  // a wait for room in the socket is pending
  bool room_waiting = false;   // a wait for room in the fair queue is pending
  boost::system::error_code read_ec, write_ec;
};

struct on_socket_ready {
  std::shared_ptr<tcp_link> link;
  bool reading;
  void operator()(boost::system::error_code ec) const {
    if (reading) {
      link->read_waiting = false;
      link->read_ec = ec;
    } else {
      link->write_waiting = false;
      link->write_ec = ec;
    }
    // The last act of this handler: the body may resume right here.
    link->bell->notify_all_here();
  }
};

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

class tcp_body final : public inbound_sink {
 public:
  tcp_body(std::shared_ptr<tcp_link> link, const fair_sender& fair, data_channel& ch,
           async::bounded_receiver<inbound_data>& inbound)
      : link_(std::move(link)), fair_(fair), room_(fair.room_signal()), ch_(ch), inbound_(inbound) {
    ch_.set_sink(this);
  }
  ~tcp_body() { ch_.set_sink(nullptr); }
  tcp_body(const tcp_body&) = delete;
  tcp_body& operator=(const tcp_body&) = delete;

  // The session hands over the server's bytes while nothing waits in the queue
  // (which keeps them in order) and writes them all at its flush; nothing is
  // written at once, so the held bytes go before any other.
  bool hold(inbound_data& item) override {
    if (done() || link_->write_ec || held_bytes_ >= hold_bytes || held() >= gather_items) return false;
    take(std::move(item));
    return true;
  }

  void flush() override {
    if (done()) return;
    write_out();
    // The task fails or ends on what the write found; it is not waiting for the
    // socket then, so it must be told.
    if (done() || link_->write_ec) ch_.signal()->notify_all();
  }

  // One round over both directions: true when either moved. An exit reason or a
  // failure, once set, ends the body.
  bool step() {
    bool moved = false;
    if (ch_.is_closed()) {
      if (auto why = ch_.failure()) {
        failure_ = error(std::move(*why));
        return false;
      }
      // Closed by the session's end: nothing queued could be acknowledged any more,
      // and a service that does not read must not keep the task.
      if (fair_.is_closed()) {
        end(channel_exit::session_ended);
        return false;
      }
      // What the server still had to send is lost: nothing queued is written, the
      // service's connection is reset.
      if (ch_.is_aborted()) {
        end(channel_exit::aborted);
        return false;
      }
    }
    moved |= step_inbound();
    if (!done()) moved |= step_outbound();
    return moved;
  }

  bool done() const noexcept { return exit_.has_value() || failure_.has_value(); }
  // The start of a burst was queued since the last call: the body gives the
  // session its turn before it reads on.
  bool take_hand_over() noexcept { return std::exchange(hand_over_, false); }
  // The body is about to wait: what it queues next starts a new burst.
  void pause() noexcept { in_burst_ = 0; }
  result<channel_exit> outcome() && {
    if (failure_) return std::move(*failure_);
    return *exit_;
  }

 private:
  // Bytes, and items, held for one gathered write; more waits in the inbound queue.
  static constexpr std::size_t hold_bytes = 256 * 1024;
  static constexpr std::size_t gather_items = 64;

  std::size_t held() const noexcept { return held_.size() - held_head_; }
  inbound_data& front() noexcept { return held_[held_head_]; }
  // The front is written and acknowledged: its bytes go at once. The room of an
  // emptied list is kept for the next burst unless a big one made it large.
  void pop_front() {
    held_[held_head_++] = inbound_data{};
    held_written_ = 0;
    if (held_head_ < held_.size()) return;
    held_.clear();
    held_head_ = 0;
    if (held_.capacity() > 8) held_.shrink_to_fit();
  }

  void end(channel_exit why) {
    if (!exit_ && !failure_) exit_ = why;
  }
  void fail(error e) {
    if (!exit_ && !failure_) failure_ = std::move(e);
  }

  // ---- server -> service --------------------------------------------------------

  void take(inbound_data item) {
    if (item.written == 0) QVX_TRACE(log_target, "Received {} bytes from server for {}", item.data.size(), ch_);
    if (held() == 0) held_written_ = item.written;
    held_bytes_ += item.data.size() - item.written;
    held_.push_back(std::move(item));
  }

  bool step_inbound() {
    bool moved = false;
    // What waits in the queue joins what is held, behind it.
    while (held_bytes_ < hold_bytes && held() < gather_items) {
      auto item = inbound_.try_recv();
      if (!item) break;
      take(std::move(*item));
      moved = true;
    }
    if (held() == 0) {
      // Every item queued before the server closed the channel has been written,
      // so a remote client's last bytes are not lost.
      if (ch_.is_closed()) {
        QVX_TRACE(log_target, "Data channel {} closed", ch_);
        end(channel_exit::server_closed);
      }
      return moved;
    }
    if (link_->write_waiting) return moved;
    if (link_->write_ec) {
      fail(error("Failed to write data to local service", link_->write_ec));
      return moved;
    }
    return write_out() || moved;
  }

  // Writes the held items, as many as one call takes, and acknowledges each one
  // written in full (so the server's credit comes back for exactly what the service
  // took); a socket that takes less is waited for. True when anything was written.
  bool write_out() {
    if (held() == 0 || link_->write_waiting || link_->write_ec) return false;
    thread_local std::array<asio::const_buffer, gather_items> buffers;
    std::size_t count = 0, offered = 0;
    for (std::size_t i = held_head_; i < held_.size() && count < gather_items; ++i) {
      const auto& item = held_[i];
      const std::size_t from = count == 0 ? held_written_ : 0;
      buffers[count++] = asio::buffer(item.data.data() + from, item.data.size() - from);
      offered += item.data.size() - from;
    }
    boost::system::error_code ec;
    std::size_t n = link_->sock.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
    const bool full = would_block(ec) || n < offered;
    if (ec && !would_block(ec)) {
      link_->write_ec = ec;
      fail(error("Failed to write data to local service", ec));
      return false;
    }
    bool moved = false;
    while (held() > 0) {
      const std::size_t size = front().data.size();
      const std::size_t left = size - held_written_;
      if (n < left) {
        held_written_ += n;
        held_bytes_ -= n;
        moved |= n > 0;
        n = 0;
        break;
      }
      n -= left;
      held_bytes_ -= left;
      proto::message ack{proto::data_channel_ack{ch_.id(), static_cast<std::uint32_t>(size)}};
      pop_front();
      ch_.written(size);
      moved = true;
      // An acknowledgement is never refused for a full group, so this cannot wait.
      if (fair_.try_send(std::move(ack)) != async::try_send_status::sent) {
        QVX_TRACE(log_target, "Failed to send TCP traffic ack to the server for {}: session ended", ch_);
        end(channel_exit::session_ended);
        return true;
      }
    }
    // Less taken than offered: the socket is full, so wait until it has room.
    if (held() > 0 && full) {
      link_->write_waiting = true;
      link_->sock.async_wait(tcp::socket::wait_write, on_socket_ready{link_, false});
    }
    return moved;
  }

  // ---- service -> server --------------------------------------------------------

  enum class outbound { reading, credit, room, stopped };

  bool step_outbound() {
    switch (out_) {
      case outbound::reading: return read_local();
      case outbound::credit: return take_credit();
      case outbound::room: return queue_pending();
      case outbound::stopped: return false;
    }
    return false;
  }

  bool read_local() {
    if (link_->read_waiting) return false;
    if (link_->fresh) {
      link_->fresh = false;
      link_->read_waiting = true;
      link_->sock.async_wait(tcp::socket::wait_read, on_socket_ready{link_, true});
      return false;
    }
    if (link_->read_ec) {
      fail(error("Failed to read from local service", link_->read_ec));
      return false;
    }
    boost::system::error_code ec;
    const auto n = link_->sock.read_some(asio::buffer(read_scratch(), read_chunk), ec);
    if (would_block(ec)) {
      link_->read_waiting = true;
      link_->sock.async_wait(tcp::socket::wait_read, on_socket_ready{link_, true});
      return false;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      QVX_TRACE(log_target, "EOF received from local service for {}", ch_);
      pending_ = proto::data_channel_eof{ch_.id(), {}};
      pending_eof_ = true;
      out_ = outbound::room;
      return true;
    }
    if (ec) {
      fail(error("Failed to read from local service", ec));
      return false;
    }
    pending_ = proto::data_channel_data{ch_.id(), proto::bytes(read_scratch(), read_scratch() + n)};
    pending_size_ = static_cast<std::uint32_t>(n);
    out_ = outbound::credit;
    return true;
  }

  bool take_credit() {
    switch (ch_.try_take_capacity(pending_size_)) {
      case data_channel::try_capacity_result::taken: out_ = outbound::room; return true;
      case data_channel::try_capacity_result::insufficient: return false;  // credit rings the signal
      case data_channel::try_capacity_result::closed: break;
    }
    // The inbound direction writes what is still queued and then ends the channel.
    QVX_TRACE(log_target, "Data channel {} closed when waiting for capacity", ch_);
    pending_ = proto::message{};
    out_ = outbound::stopped;
    return true;
  }

  bool queue_pending() {
    if (ch_.is_closed()) {
      // The server has ended the channel: nothing more goes to it.
      pending_ = proto::message{};
      out_ = outbound::stopped;
      return true;
    }
    if (link_->room_waiting) return false;
    const auto ticket = room_->prepare();
    switch (fair_.try_send(std::move(pending_))) {
      case async::try_send_status::sent:
        if (pending_eof_) {
          end(channel_exit::service_closed);
        } else {
          out_ = outbound::reading;
          // The start of a burst is written while the next reads are made: a
          // channel that read its whole credit before the session ran would send
          // the window as one write, and the server would decrypt and acknowledge
          // nothing until all of it had been encrypted and sent. The start is two
          // messages, not one: the server reads them at once and acknowledges both
          // in one write, so credit comes back two messages at a time and a single
          // stream is not held to a read, a write and an acknowledgement on both
          // sides per message. (A burst of one leaves when the body waits.) The
          // rest of the burst gathers into one write again.
          if (++in_burst_ == hand_over_at) hand_over_ = true;
        }
        return true;
      case async::try_send_status::full:
        link_->room_waiting = true;
        room_->async_wait(ticket, asio::bind_executor(link_->sock.get_executor(), detail::on_fair_room<tcp_link>{link_}));
        return false;
      case async::try_send_status::closed: break;
    }
    QVX_TRACE(log_target, "Failed to send {} to server for {}: {}", pending_eof_ ? "EOF" : "data", ch_,
              async::to_string(async::send_status::closed));
    end(channel_exit::session_ended);
    return true;
  }

  const std::shared_ptr<tcp_link> link_;
  const fair_sender& fair_;
  const std::shared_ptr<async::notify> room_;
  data_channel& ch_;
  async::bounded_receiver<inbound_data>& inbound_;

  // The server's bytes to write, in order from held_head_; the front's first
  // held_written_ bytes are written already. (A vector: an idle channel's costs
  // nothing, where a deque allocates its first block up front.)
  std::vector<inbound_data> held_;
  std::size_t held_head_ = 0;
  std::size_t held_written_ = 0;
  std::size_t held_bytes_ = 0;  // not yet written

  outbound out_ = outbound::reading;
  proto::message pending_;
  std::uint32_t pending_size_ = 0;
  bool pending_eof_ = false;
  bool hand_over_ = false;
  int in_burst_ = 0;  // messages queued since the body last waited

  std::optional<channel_exit> exit_;
  std::optional<error> failure_;
};

}  // namespace

asio::awaitable<result<channel_exit>> run_tcp_channel(const std::string& local_addr, const fair_sender& fair,
                                                      const std::shared_ptr<data_channel>& channel,
                                                      async::bounded_receiver<inbound_data>& inbound) {
  QVX_TRACE(log_target, "Handling client {} to {}", *channel, local_addr);
  const auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<tcp_link>(tcp::socket(ex), channel->signal());
  if (auto r = co_await connect_local(link->sock, local_addr); !r)
    co_return std::move(r.error()).context("Failed to connect to local service at " + local_addr);
  boost::system::error_code ec;
  link->sock.set_option(tcp::no_delay(true), ec);
  if (ec) co_return error("Failed to set TCP_NODELAY", ec);

  // Closing the socket ends the waits still in flight, however the body ends. Only
  // an end that lost nothing toward the service (the server's clean end, or the
  // service's own) closes it in order; any other end, cancellation included,
  // resets it, so the service cannot take what it got for the whole stream.
  struct closer {
    tcp_link& link;
    bool clean = false;
    ~closer() {
      boost::system::error_code ignored;
      if (!clean) link.sock.set_option(asio::socket_base::linger(true, 0), ignored);
      link.sock.close(ignored);
    }
  } close_at_end{*link};

  // The first round writes what the server has sent so far before the wait for
  // the service's answer is armed: the request is on its way a system call sooner.
  tcp_body body(link, fair, *channel, inbound);
  int steps = 0;
  while (!body.done()) {
    const auto ticket = channel->signal()->prepare();
    if (body.step()) {
      if (!body.take_hand_over() && ++steps < steps_per_turn) continue;
      steps = 0;
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (body.done()) break;
    steps = 0;
    body.pause();
    co_await channel->signal()->wait(ticket);
  }
  auto outcome = std::move(body).outcome();
  close_at_end.clean =
      outcome && (*outcome == channel_exit::server_closed || *outcome == channel_exit::service_closed);
  // The service's last bytes and its end wait in the fair queue, and the session
  // has been rung for them: it writes them before this task resumes, so the close
  // of the local socket (a FIN and the socket's teardown) is not paid for before
  // the remote client gets its answer.
  if (outcome && *outcome == channel_exit::service_closed) co_await asio::post(ex, asio::use_awaitable);
  co_return outcome;
}

}  // namespace qvx::client::detail
