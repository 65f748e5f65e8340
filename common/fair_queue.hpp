#pragma once
// The outbound queue towards the server, shared by every task that sends while a
// control session runs; the session alone takes messages out.
//
// Order: messages without a group key (statuses, progress, errors) always leave
// first, in the order they came; data-channel messages are grouped by channel id and
// the groups take turns, one message each. A group holds at most 1024 messages; a
// sender that finds its group full waits, except with a DataChannelAck, which is
// queued at once behind the rest of its group. The control backlog is unbounded.
//
// Cancellation contract: `send` either queues the message or, when cancelled, throws
// operation_aborted with nothing queued and the message still in the caller's
// variable; `recv` either returns the next message or, when cancelled, throws
// operation_aborted with every message still in the queue. Abandoning a waiting recv
// (the session's select) therefore loses nothing.

#include "common/async/bounded_channel.hpp"
#include "common/async/notify.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace qvx {

// The fairness key of a message: the channel id of DataChannelData,
// DataChannelDataUdp, DataChannelEof and DataChannelAck; nothing for other kinds.
std::optional<std::uint32_t> group_key(const proto::message& m) noexcept;

namespace detail {
class fair_core;
}

class fair_sender {
 public:
  fair_sender() = default;

  // Waits until the message is queued (its group may be full). Result: sent; or
  // closed when the receiver is gone, with `msg` untouched so the caller has it back.
  // Cancelled: throws operation_aborted, nothing queued, `msg` untouched. `msg` must
  // outlive the operation, as it does in `co_await tx.send(std::move(m))`.
  boost::asio::awaitable<async::send_status> send(proto::message&& msg) const;

  // Never waits: sent, full (its group holds 1024 messages; never for an ack) or closed; `msg` is
  // moved from only when sent.
  async::try_send_status try_send(proto::message&& msg) const;

  bool is_closed() const noexcept;

  // Rung whenever a message leaves the queue and at the close: what a task that
  // found its group full with try_send waits on (take a ticket before the try).
  std::shared_ptr<async::notify> room_signal() const noexcept;

  // Completes once the channel is closed (the session that owns the receiver has
  // ended); at once if it is. Tasks that may sit idle watch it so that they end
  // with their session. Rung only by the close, never per message.
  // Cancelled: throws operation_aborted.
  boost::asio::awaitable<void> wait_closed() const;

  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  friend class fair_channel;
  explicit fair_sender(std::shared_ptr<detail::fair_core> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::fair_core> core_;
};

class fair_receiver {
 public:
  fair_receiver() = default;
  fair_receiver(fair_receiver&&) noexcept = default;
  fair_receiver& operator=(fair_receiver&& other) noexcept;
  fair_receiver(const fair_receiver&) = delete;
  fair_receiver& operator=(const fair_receiver&) = delete;
  // Closes the channel.
  ~fair_receiver();

  // The next message in fair order; nothing once the channel is closed and empty
  // (which cannot happen while this receiver lives). Cancelled: throws
  // operation_aborted and no message has left the queue.
  boost::asio::awaitable<std::optional<proto::message>> recv();

  // Never waits; nothing when no message is queued.
  std::optional<proto::message> try_recv();

  // Closes the channel, as dropping the receiver does: blocked and later sends fail
  // with `closed` and hand their messages back. Queued messages are never sent; they
  // go with the last handle.
  void close() noexcept;

  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  friend class fair_channel;
  explicit fair_receiver(std::shared_ptr<detail::fair_core> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::fair_core> core_;
};

class fair_channel {
 public:
  static constexpr std::size_t group_limit = 1024;

  struct ends {
    fair_sender sender;
    fair_receiver receiver;
  };

  // A new, empty, open channel. `receiver_wakeup`, when given, is the signal that
  // senders ring after each insertion and the close rings once (a doorbell shared
  // with other sources).
  static ends create(std::shared_ptr<async::notify> receiver_wakeup = nullptr);
};

}  // namespace qvx
