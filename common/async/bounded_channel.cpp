/*
 * Holds the non-template half of the bounded channel: status texts, the sender count, and the
 * signals rung when the last sender leaves or the receiver goes.
 */
#include "common/async/bounded_channel.hpp"

#include <algorithm>

namespace qvx::async {

std::string_view to_string(send_status s) noexcept {
  return s == send_status::sent ? "sent" : "channel closed";
}

std::string_view to_string(try_send_status s) noexcept {
  switch (s) {
    case try_send_status::sent: return "sent";
    case try_send_status::full: return "channel full";
    case try_send_status::closed: break;
  }
  return "channel closed";
}

namespace detail {

// A capacity of 0 becomes 1; a missing wakeup gets a private notify of its own.
channel_core::channel_core(std::size_t cap, channel_wakeups wakeups)
    : capacity(std::max<std::size_t>(cap, 1)),
      item(wakeups.item ? std::move(wakeups.item) : std::make_shared<notify>()),
      gone(wakeups.receiver_gone ? std::move(wakeups.receiver_gone) : std::make_shared<notify>()) {}

void channel_core::add_sender() noexcept {
  std::lock_guard lock(mutex);
  ++senders;
}

void channel_core::drop_sender() noexcept {
  bool last;
  {
    std::lock_guard lock(mutex);
    last = --senders == 0;
  }
  // Ringing item wakes a waiting recv, which then sees no senders and returns nullopt.
  if (last) item->notify_all();
}

void channel_core::receiver_dropped() noexcept {
  receiver_gone_flag_.store(true, std::memory_order_release);
  // Wakes blocked senders so they see the receiver gone and return closed.
  room.notify_all();
  gone->notify_all();
}

}  // namespace detail
}  // namespace qvx::async
