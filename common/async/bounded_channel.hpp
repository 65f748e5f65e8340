#pragma once
// A bounded multi-producer single-consumer queue with separate ends.
//
//   auto [tx, rx] = qvx::async::make_bounded_channel<int>(1024);
//
// - The bound counts items, or, with a charge function, what the items weigh (bytes,
//   say): a queue is full when the next item would take it past its capacity, but an
//   empty queue always takes one item, however heavy.
// - Senders can be copied; the channel ends for the receiver when the last sender is
//   gone and the queue is drained.
// - The receiver is unique; when it is dropped, waiting and later sends fail with
//   `send_status::closed` and senders waiting in `wait_receiver_gone` wake.
//
// Cancellation contract (every awaitable here): an operation either completes with
// its data or, when cancelled, throws system_error(operation_aborted) and leaves the
// data where it was: a cancelled `send` has queued nothing and `value` still holds
// the item; a cancelled `recv` has taken nothing out of the queue. The only
// suspension point is a `notify` wait, which carries no data; items move only in the
// locked step that completes the operation.

#include "common/async/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace qvx::async {

enum class send_status { sent, closed };
enum class try_send_status { sent, full, closed };

// "sent", and for `closed` the text callers log: "channel closed".
std::string_view to_string(send_status s) noexcept;
std::string_view to_string(try_send_status s) noexcept;
// The debug form of a failed send as log lines show it.
inline constexpr std::string_view send_error_debug = "SendError { .. }";

// Signals a channel rings besides its own, so that one task can wait on several
// sources at once (each source offers a non-blocking take and rings one doorbell).
struct channel_wakeups {
  // Rung after every insertion and when the last sender is gone.
  std::shared_ptr<notify> item;
  // Rung once, when the receiver is dropped.
  std::shared_ptr<notify> receiver_gone;
};

namespace detail {

// The non-template part: ends, counts and signals. The queue itself lives in the
// derived template and is guarded by the same mutex.
class channel_core {
 public:
  channel_core(std::size_t capacity, channel_wakeups wakeups);
  channel_core(const channel_core&) = delete;
  channel_core& operator=(const channel_core&) = delete;

  void add_sender() noexcept;
  void drop_sender() noexcept;
  // Marks the receiver gone under the lock; the caller then releases what was
  // queued and calls receiver_dropped() outside it.
  void receiver_dropped() noexcept;
  bool receiver_gone() const noexcept { return receiver_gone_flag_.load(std::memory_order_acquire); }

  std::mutex mutex;
  const std::size_t capacity;
  std::size_t senders = 1;     // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
  const std::shared_ptr<notify> item;
  notify room;
  const std::shared_ptr<notify> gone;

 private:
  std::atomic<bool> receiver_gone_flag_{false};
};

template <class T>
struct channel_state : channel_core {
  using charge_fn = std::size_t (*)(const T&) noexcept;
  channel_state(std::size_t cap, channel_wakeups wakeups, charge_fn f)
      : channel_core(cap, std::move(wakeups)), charge(f) {}

  std::size_t weight(const T& v) const noexcept { return charge ? charge(v) : 1; }
  // Under the mutex: `v` may be queued now.
  bool has_room_for(const T& v) const noexcept { return queue.empty() || used + weight(v) <= capacity; }
  void push(T&& v) {
    used += weight(v);
    queue.push_back(std::move(v));
  }
  T pop() {
    T v = std::move(queue.front());
    queue.pop_front();
    used -= weight(v);
    return v;
  }

  const charge_fn charge;
  std::deque<T> queue;    // guarded by mutex
  std::size_t used = 0;  // guarded by mutex; the weight of what is queued
};

}  // namespace detail

template <class T>
class bounded_receiver;

template <class T>
class bounded_sender {
 public:
  bounded_sender() = default;
  bounded_sender(const bounded_sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  bounded_sender(bounded_sender&& other) noexcept = default;
  bounded_sender& operator=(bounded_sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~bounded_sender() {
    if (state_) state_->drop_sender();
  }

  // Waits for room, then queues `value`, moving from it only at that moment.
  // Result: sent; or closed when the receiver is gone, with `value` untouched (the
  // caller has it back). Cancelled: throws operation_aborted, nothing queued,
  // `value` untouched. `value` must outlive the operation, as it does in
  // `co_await tx.send(std::move(v))`.
  boost::asio::awaitable<send_status> send(T&& value) const {
    auto state = state_;
    for (;;) {
      const auto t = state->room.prepare();
      {
        std::unique_lock lock(state->mutex);
        if (!state->receiver_alive) co_return send_status::closed;
        if (state->has_room_for(value)) {
          state->push(std::move(value));
          lock.unlock();
          state->item->notify_all();
          co_return send_status::sent;
        }
      }
      co_await state->room.wait(t);
    }
  }

  // Never waits; `value` is moved from only when the result is sent.
  try_send_status try_send(T&& value) const {
    {
      std::unique_lock lock(state_->mutex);
      if (!state_->receiver_alive) return try_send_status::closed;
      if (!state_->has_room_for(value)) return try_send_status::full;
      state_->push(std::move(value));
    }
    state_->item->notify_all();
    return try_send_status::sent;
  }

  bool receiver_gone() const noexcept { return state_->receiver_gone(); }

  // Nothing is queued right now.
  bool empty() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty();
  }

  // Completes once the receiver has been dropped. Cancelled: throws operation_aborted.
  boost::asio::awaitable<void> wait_receiver_gone() const {
    auto state = state_;
    for (;;) {
      const auto t = state->gone->prepare();
      if (state->receiver_gone()) co_return;
      co_await state->gone->wait(t);
    }
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<bounded_sender<U>, bounded_receiver<U>> make_bounded_channel(
      std::size_t, channel_wakeups, typename detail::channel_state<U>::charge_fn);
  explicit bounded_sender(std::shared_ptr<detail::channel_state<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::channel_state<T>> state_;
};

template <class T>
class bounded_receiver {
 public:
  bounded_receiver() = default;
  bounded_receiver(bounded_receiver&& other) noexcept = default;
  bounded_receiver& operator=(bounded_receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~bounded_receiver() { close(); }

  // The next item; nullopt once every sender is gone and the queue is drained (or
  // this end has been closed).
  // Cancelled: throws operation_aborted and no item has left the queue.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      const auto t = state->item->prepare();
      if (auto v = try_recv()) co_return v;
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive || (state->senders == 0 && state->queue.empty())) co_return std::nullopt;
      }
      co_await state->item->wait(t);
    }
  }

  // Never waits; nullopt when nothing is queued (see ended()).
  std::optional<T> try_recv() {
    std::optional<T> v;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) return v;
      v.emplace(state_->pop());
    }
    state_->room.notify_all();
    return v;
  }

  // No sender is left and nothing is queued (or this end is closed); once true it
  // stays true.
  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || (state_->senders == 0 && state_->queue.empty());
  }

  // Closes the receiving end now, as dropping it does: senders get `closed` and
  // queued items are released. Later receives return nothing.
  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return;
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      state_->used = 0;
    }
    state_->receiver_dropped();
  }

  // The signal rung on every insertion and when the last sender goes, so that a
  // task serving several sources can wait on it with non-blocking takes, or ring it
  // for its other sources (one doorbell for all).
  const std::shared_ptr<notify>& item_wakeup() const noexcept { return state_->item; }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<bounded_sender<U>, bounded_receiver<U>> make_bounded_channel(
      std::size_t, channel_wakeups, typename detail::channel_state<U>::charge_fn);
  explicit bounded_receiver(std::shared_ptr<detail::channel_state<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::channel_state<T>> state_;
};

// A channel with room for `capacity` items (at least 1), or for items whose
// `charge` adds up to `capacity`.
template <class T>
std::pair<bounded_sender<T>, bounded_receiver<T>> make_bounded_channel(
    std::size_t capacity, channel_wakeups wakeups = {}, typename detail::channel_state<T>::charge_fn charge = nullptr) {
  auto state = std::make_shared<detail::channel_state<T>>(capacity, std::move(wakeups), charge);
  return {bounded_sender<T>(state), bounded_receiver<T>(state)};
}

}  // namespace qvx::async
