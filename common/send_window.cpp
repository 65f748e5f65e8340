#include "common/send_window.hpp"

#include "common/log.hpp"

#include <algorithm>

namespace qvx {

namespace {
constexpr const char* log_target = "quorvex_common::data";
}

namespace {
std::size_t charge_of(std::size_t size) noexcept { return std::max(size, data_channel::inbound_item_charge); }
std::size_t inbound_charge(const inbound_data& item) noexcept { return charge_of(item.data.size()); }
}  // namespace

std::string inbound_overflow_text(std::size_t bound) {
  return fmt::format("The server sent more than {} MiB ahead of the local service", bound >> 20);
}

data_channel::data_channel(std::uint32_t id, std::uint32_t capacity, std::shared_ptr<inbound_pool> pool)
    : id_(id), capacity_(capacity), notify_(std::make_shared<async::notify>()), pool_(std::move(pool)) {}

data_channel::~data_channel() { release_queued(); }

data_channel::created data_channel::create(std::uint32_t id, std::uint32_t capacity,
                                           std::shared_ptr<inbound_pool> pool) {
  auto ch = std::make_shared<data_channel>(id, capacity, std::move(pool));
  auto [tx, rx] =
      async::make_bounded_channel<inbound_data>(inbound_queue_bytes, {ch->notify_, ch->notify_}, &inbound_charge);
  ch->set_sender(std::move(tx));
  return {std::move(ch), std::move(rx)};
}

boost::asio::awaitable<data_channel::capacity_result> data_channel::wait_for_capacity(std::uint32_t n) {
  for (;;) {
    // Registered before the closed flag is read, so a close made right after the
    // check still wakes the wait below.
    const auto t = notify_->prepare();
    if (is_closed()) {
      QVX_TRACE(log_target, "{} channel is closed, cannot wait for capacity", *this);
      co_return capacity_result::closed;
    }
    auto c = capacity_.load(std::memory_order_acquire);
    QVX_TRACE(log_target, "{} checking capacity: {} bytes available, required: {} bytes", *this, c, n);
    if (c >= n) {
      if (capacity_.compare_exchange_strong(c, c - n, std::memory_order_acq_rel, std::memory_order_acquire)) {
        QVX_TRACE(log_target, "{} has sufficient capacity: {} bytes available, consuming {} bytes", *this, c, n);
        co_return capacity_result::taken;
      }
      continue;  // someone else moved the credit meanwhile: look again without waiting
    }
    QVX_TRACE(log_target, "{} insufficient capacity: {} bytes available, waiting for {} more", *this, c, n);
    // The channel's task has dropped its inbound queue: nobody will send on.
    if (sender_.receiver_gone()) co_return capacity_result::closed;
    co_await notify_->wait(t);
    // One signal carries credit, close and the receiver's drop; the drop ends the
    // wait quietly, as it would have had it won the race with the wake-up.
    if (sender_.receiver_gone()) co_return capacity_result::closed;
    QVX_TRACE(log_target, "{} notified, checking capacity again", *this);
  }
}

data_channel::try_capacity_result data_channel::try_take_capacity(std::uint32_t n) noexcept {
  for (;;) {
    if (is_closed()) return try_capacity_result::closed;
    auto c = capacity_.load(std::memory_order_acquire);
    if (c < n) {
      QVX_TRACE(log_target, "{} insufficient capacity: {} bytes available, waiting for {} more", *this, c, n);
      return try_capacity_result::insufficient;
    }
    if (capacity_.compare_exchange_strong(c, c - n, std::memory_order_acq_rel, std::memory_order_acquire)) {
      QVX_TRACE(log_target, "{} has sufficient capacity: {} bytes available, consuming {} bytes", *this, c, n);
      return try_capacity_result::taken;
    }
  }
}

async::try_send_status data_channel::deliver(inbound_data&& item) {
  // Counted before the sink sees it: one that writes it at once says so (written).
  const std::size_t charge = inbound_charge(item);
  count_queued(charge);
  // Only with nothing queued: the bytes must not pass the ones still waiting.
  if (sink_ && !is_closed() && sender_.empty()) {
    if (sink_->hold(item)) {
      flush_wanted_ = true;
      return async::try_send_status::sent;
    }
    if (sink_->write_now(item)) return async::try_send_status::sent;
  }
  const auto status = sender_.try_send(std::move(item));
  if (status != async::try_send_status::sent) written(item.data.size());
  return status;
}

void data_channel::count_queued(std::size_t charge) noexcept {
  std::lock_guard lock(queued_mutex_);
  if (released_) return;
  queued_ += charge;
  if (pool_) pool_->bytes_.fetch_add(charge, std::memory_order_acq_rel);
}

void data_channel::written(std::size_t size) noexcept {
  std::lock_guard lock(queued_mutex_);
  const std::size_t charge = std::min(charge_of(size), queued_);
  queued_ -= charge;
  if (pool_) pool_->bytes_.fetch_sub(charge, std::memory_order_acq_rel);
}

std::size_t data_channel::queued_bytes() const noexcept {
  std::lock_guard lock(queued_mutex_);
  return queued_;
}

void data_channel::release_queued() noexcept {
  std::lock_guard lock(queued_mutex_);
  released_ = true;
  if (pool_) pool_->bytes_.fetch_sub(queued_, std::memory_order_acq_rel);
  queued_ = 0;
}

void data_channel::flush() {
  if (!flush_wanted_) return;
  flush_wanted_ = false;
  if (sink_) sink_->flush();
}

void data_channel::add_capacity(std::uint32_t n) noexcept {
  QVX_TRACE(log_target, "{} acked, consumed {} bytes", *this, n);
  capacity_.fetch_add(n, std::memory_order_acq_rel);  // unsigned: wraps modulo 2^32
  notify_->notify_all();
}

void data_channel::close() noexcept {
  QVX_TRACE(log_target, "{} closing channel", *this);
  closed_.store(true, std::memory_order_release);
  notify_->notify_all();
}

void data_channel::close_with_error(std::string reason) {
  {
    std::lock_guard lock(failure_mutex_);
    if (!failure_ && !is_closed()) failure_ = std::move(reason);
  }
  // What is queued is dropped, not written: it counts no more.
  release_queued();
  close();
}

void data_channel::abort() noexcept {
  aborted_.store(true, std::memory_order_release);
  release_queued();
  close();
}

std::optional<std::string> data_channel::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

boost::asio::awaitable<void> data_channel::wait_closed() {
  QVX_TRACE(log_target, "{} waiting for channel to close", *this);
  for (;;) {
    const auto t = notify_->prepare();
    if (is_closed()) co_return;
    co_await notify_->wait(t);
  }
}

std::string debug_form(const data_channel& ch) { return fmt::format("{}", ch); }

}  // namespace qvx
