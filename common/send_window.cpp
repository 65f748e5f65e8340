#include "common/send_window.hpp"

#include "common/log.hpp"

namespace qvx {

namespace {
constexpr const char* log_target = "quorvex_common::data";
}

data_channel::data_channel(std::uint32_t id, std::uint32_t capacity)
    : id_(id), capacity_(capacity), notify_(std::make_shared<async::notify>()),
      inbound_notify_(std::make_shared<async::notify>()) {}

data_channel::created data_channel::create(std::uint32_t id, std::uint32_t capacity) {
  auto ch = std::make_shared<data_channel>(id, capacity);
  auto [tx, rx] = async::make_bounded_channel<inbound_data>(inbound_queue_size, {ch->inbound_notify_, ch->notify_});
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

void data_channel::add_capacity(std::uint32_t n) noexcept {
  QVX_TRACE(log_target, "{} acked, consumed {} bytes", *this, n);
  capacity_.fetch_add(n, std::memory_order_acq_rel);  // unsigned: wraps modulo 2^32
  notify_->notify_all();
}

void data_channel::close() noexcept {
  QVX_TRACE(log_target, "{} closing channel", *this);
  closed_.store(true, std::memory_order_release);
  notify_->notify_all();
  inbound_notify_->notify_all();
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
