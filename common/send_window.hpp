#pragma once
// The send window of one data channel: credit-based flow control of the bytes the
// agent sends to the server on it, plus the sending end of the channel's inbound
// queue. The control session creates it, keeps it in its map and credits it on each
// DataChannelAck; the channel's task takes credit before every send.
//
// Credit is an atomic counter: taken by compare-and-swap (two forwarders sharing a
// channel can never take the same bytes), returned by a wrapping atomic add. Taking
// credit that is there is lock-free and allocates nothing beyond the coroutine frame
// (recycled by the executor's thread).

#include "common/async/bounded_channel.hpp"
#include "common/async/notify.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qvx {

// One item of a data channel's inbound queue: bytes from the server and, for UDP,
// the remote peer that sent them (absent for TCP and for an unusable address).
struct inbound_data {
  std::optional<boost::asio::ip::udp::endpoint> peer;
  proto::bytes data;
  // Bytes of `data` already written to the service by the session (see inbound_sink).
  std::size_t written = 0;
};

// What a channel's task offers the session while it can take the server's bytes:
// they go to the service without a turn of the task. Used only on the thread that
// runs both the session and the task.
class inbound_sink {
 public:
  // Writes what the service takes now of `item` (from item.written on) and, once
  // all of it is written, acknowledges it; true then. False leaves the rest (and
  // item.written) for the task, which is woken when the item is queued.
  virtual bool write_now(inbound_data& item) {
    (void)item;
    return false;
  }
  // Takes `item` to be written, gathered with the others taken since, when the
  // session calls data_channel::flush; false leaves it to write_now and the queue.
  // So a burst of the server's messages for one service costs one write.
  virtual bool hold(inbound_data& item) {
    (void)item;
    return false;
  }
  // Writes what hold took, acknowledging each item once all of it is written;
  // what the service does not take now is left for the task.
  virtual void flush() {}

 protected:
  ~inbound_sink() = default;
};

// The bytes queued toward the local services of one session, across all its
// channels: each channel's own bound keeps one slow service from taking much, this
// keeps many from taking all memory together. Each item counts what the channel's
// own bound charges for it.
class inbound_pool {
 public:
  static constexpr std::size_t default_limit = 256u << 20;
  explicit inbound_pool(std::size_t limit = default_limit) noexcept : limit_(limit) {}
  inbound_pool(const inbound_pool&) = delete;
  inbound_pool& operator=(const inbound_pool&) = delete;

  std::size_t bytes() const noexcept { return bytes_.load(std::memory_order_acquire); }
  std::size_t limit() const noexcept { return limit_; }
  bool over_limit() const noexcept { return bytes() > limit_; }

 private:
  friend class data_channel;
  std::atomic<std::size_t> bytes_{0};
  const std::size_t limit_;
};

// "The server sent more than <n> MiB ahead of the local service": why a channel
// past a bound on queued bytes is closed.
std::string inbound_overflow_text(std::size_t bound);

class data_channel {
 public:
  static constexpr std::uint32_t initial_capacity = 65536;
  // The inbound queue is bounded by bytes, not items, so that a server within any
  // credit window up to this never makes routing wait: 1024 full-size messages,
  // each item charged at least `inbound_item_charge` bytes.
  static constexpr std::size_t inbound_queue_bytes = 16u << 20;
  static constexpr std::size_t inbound_item_charge = 256;

  enum class capacity_result { taken, closed };
  enum class try_capacity_result { taken, insufficient, closed };

  struct created {
    std::shared_ptr<data_channel> channel;
    async::bounded_receiver<inbound_data> inbound;  // for the channel's task
  };

  // A new open channel with `capacity` bytes of credit and an inbound queue with
  // room for 16 MiB; the queue's sending end stays inside the channel. What it
  // queues also counts in `pool`, when given.
  static created create(std::uint32_t id, std::uint32_t capacity = initial_capacity,
                        std::shared_ptr<inbound_pool> pool = nullptr);

  // Use create(); public only for make_shared.
  data_channel(std::uint32_t id, std::uint32_t capacity, std::shared_ptr<inbound_pool> pool);
  ~data_channel();
  data_channel(const data_channel&) = delete;
  data_channel& operator=(const data_channel&) = delete;

  std::uint32_t id() const noexcept { return id_; }
  std::uint32_t capacity() const noexcept { return capacity_.load(std::memory_order_acquire); }
  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // The inbound queue's sending end (copy it before waiting on it).
  const async::bounded_sender<inbound_data>& sender() const noexcept { return sender_; }

  // Queues an item, or, when the queue is empty and the task offers a sink, hands
  // it to the sink: held for flush() or written at once. Never waits; full when the
  // queue is past its bound. What is taken counts as queued (queued_bytes) until
  // the task says it is written.
  async::try_send_status deliver(inbound_data&& item);
  // The task has written an item of `size` bytes to the service, or dropped it: it
  // no longer counts as queued.
  void written(std::size_t size) noexcept;
  // What the channel holds toward its service: the charge of every item delivered
  // and not yet written (0 once the channel has let go of it, see release_queued).
  std::size_t queued_bytes() const noexcept;
  // Nothing more of what is queued will be written (the task has ended, or the
  // channel was closed with an error or aborted): it leaves the pool's count now.
  void release_queued() noexcept;
  // The sink holds items that only flush() writes: whoever delivered them must
  // call it before it waits for anything.
  bool flush_wanted() const noexcept { return flush_wanted_; }
  // Writes what the sink holds (see inbound_sink::flush).
  void flush();
  // The task offers (or, with nullptr, withdraws) its sink; it withdraws it before
  // it ends, and a sink that writes at once (write_now) also before the task takes
  // an item from the queue.
  void set_sink(inbound_sink* sink) noexcept { sink_ = sink; }
  // The channel's one signal: rung on every item queued, on credit, on close and
  // when the inbound queue's receiver goes. The channel's task waits on it for
  // "anything happened" and still writes every item queued before the end.
  const std::shared_ptr<async::notify>& signal() const noexcept { return notify_; }

  // Waits until `n` bytes of credit can be taken and takes them. Result: taken; or
  // closed (nothing taken) once the channel is closed or the inbound queue's receiver
  // is gone. No time limit. Cancelled: throws operation_aborted, nothing taken.
  boost::asio::awaitable<capacity_result> wait_for_capacity(std::uint32_t n);

  // Takes `n` bytes of credit if they are there; never waits. A task that finds the
  // credit insufficient waits on signal(), which credit rings.
  try_capacity_result try_take_capacity(std::uint32_t n) noexcept;

  // Adds `n` bytes of credit, wrapping modulo 2^32, and wakes every waiter.
  void add_capacity(std::uint32_t n) noexcept;

  // Marks the channel closed and wakes every waiter; closing twice is harmless.
  // The task still writes what is queued, then ends the service's connection as
  // a clean end of stream.
  void close() noexcept;
  // Closes the channel as failed: its task ends with this error (reported to the
  // server) instead of finishing what is queued. The first reason given stays.
  void close_with_error(std::string reason);
  // Closes the channel because bytes toward the service are lost (the server's end
  // carried an error, or the session is gone): the task ends at once, reports
  // nothing, and resets the service's connection, so that the service never takes
  // a truncated stream for a whole one.
  void abort() noexcept;
  bool is_aborted() const noexcept { return aborted_.load(std::memory_order_acquire); }
  // The reason given to close_with_error, if any.
  std::optional<std::string> failure() const;

  // Completes once the channel is closed. Cancelled: throws operation_aborted.
  boost::asio::awaitable<void> wait_closed();

 private:
  void set_sender(async::bounded_sender<inbound_data> s) { sender_ = std::move(s); }

  void count_queued(std::size_t charge) noexcept;

  const std::uint32_t id_;
  std::atomic<std::uint32_t> capacity_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> aborted_{false};
  // Rung on credit, items, close and when the inbound queue's receiver is dropped.
  const std::shared_ptr<async::notify> notify_;
  async::bounded_sender<inbound_data> sender_;
  inbound_sink* sink_ = nullptr;  // touched on the channel's thread only
  bool flush_wanted_ = false;     // likewise
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;  // guarded by failure_mutex_
  const std::shared_ptr<inbound_pool> pool_;
  mutable std::mutex queued_mutex_;
  std::size_t queued_ = 0;  // guarded by queued_mutex_
  bool released_ = false;   // guarded by queued_mutex_: queued_ stays 0 from now on
};

// "DataChannel { id: 7, capacity: 65536 }" with the current values.
std::string debug_form(const data_channel& ch);

}  // namespace qvx

template <>
struct fmt::formatter<qvx::data_channel> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qvx::data_channel& ch, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "DataChannel {{ id: {}, capacity: {} }}", ch.id(), ch.capacity());
  }
};
