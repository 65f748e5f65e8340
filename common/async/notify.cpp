#include "common/async/notify.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qvx::async {

namespace {

// Runs the handler on its own executor (never inline: `ex` is never-blocking). The
// cancellation slot is cleared there too: cancellation is emitted on that executor,
// so clearing it anywhere else would race.
void complete(notify::handler_type handler, const boost::asio::any_io_executor& ex, boost::system::error_code ec) {
  boost::asio::prefer(ex, boost::asio::execution::relationship.fork)
      .execute([h = std::move(handler), ec]() mutable {
        auto slot = h.get_cancellation_slot();
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
}

// Runs the handler inline when the calling thread runs its executor; otherwise as
// complete() does.
void complete_here(notify::handler_type handler, const boost::asio::any_io_executor& ex) {
  boost::asio::dispatch(boost::asio::prefer(ex, boost::asio::execution::blocking.possibly),
                        [h = std::move(handler)]() mutable {
                          auto slot = h.get_cancellation_slot();
                          if (slot.is_connected()) slot.clear();
                          std::move(h)(boost::system::error_code{});
                        });
}

}  // namespace

struct notify::cancel_handler {
  std::weak_ptr<core> target;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type type) const noexcept {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto c = target.lock()) c->cancel(id);
  }
};

notify::notify() : core_(std::make_shared<core>()) {}

notify::~notify() {
  std::list<waiter> left;
  {
    std::lock_guard lock(core_->mutex);
    left.swap(core_->waiters);
    core_->waiting.store(0, std::memory_order_relaxed);
  }
  for (auto& w : left) complete(std::move(w.handler), w.executor, boost::asio::error::operation_aborted);
}

void notify::notify_all() noexcept { wake_all(false); }

void notify::notify_all_here() noexcept { wake_all(true); }

void notify::wake_all(bool here) noexcept {
  auto& c = *core_;
  c.generation.fetch_add(1, std::memory_order_seq_cst);
  // Pairs with the increment in start_wait: either the waiter sees the new
  // generation, or this sees the waiter and takes the lock.
  if (c.waiting.load(std::memory_order_seq_cst) == 0) return;
  std::list<waiter> woken;
  {
    std::lock_guard lock(c.mutex);
    woken.swap(c.waiters);
    c.waiting.fetch_sub(woken.size(), std::memory_order_relaxed);
  }
  // Only the list taken out is touched from here on: a waiter resumed here may
  // destroy the signal.
  for (auto& w : woken) {
    if (here)
      complete_here(std::move(w.handler), w.executor);
    else
      complete(std::move(w.handler), w.executor, {});
  }
}

void notify::start_wait(ticket t, handler_type handler, boost::asio::any_io_executor executor) {
  auto& c = *core_;
  auto slot = handler.get_cancellation_slot();
  std::unique_lock lock(c.mutex);
  c.waiting.fetch_add(1, std::memory_order_seq_cst);
  if (c.generation.load(std::memory_order_seq_cst) != t) {
    c.waiting.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    complete(std::move(handler), executor, {});
    return;
  }
  const auto id = c.next_id++;
  // Installed before the waiter becomes visible to notifiers on other threads.
  if (slot.is_connected()) slot.emplace<cancel_handler>(cancel_handler{core_, id});
  c.waiters.emplace_back(waiter{id, std::move(handler), std::move(executor)});
}

void notify::core::cancel(std::uint64_t id) noexcept {
  std::list<waiter> cancelled;
  {
    std::lock_guard lock(mutex);
    auto it = std::find_if(waiters.begin(), waiters.end(), [id](const waiter& w) { return w.id == id; });
    // Already taken by a notifier (or the destructor): its completion is on its way and wins.
    if (it == waiters.end()) return;
    cancelled.splice(cancelled.end(), waiters, it);
    waiting.fetch_sub(1, std::memory_order_relaxed);
  }
  auto& w = cancelled.front();
  complete(std::move(w.handler), w.executor, boost::asio::error::operation_aborted);
}

boost::asio::awaitable<void> notify::wait(ticket t) {
  co_await async_wait(t, boost::asio::use_awaitable);
}

}  // namespace qvx::async
