#pragma once
// A wake-up signal that reaches every task waiting at the moment it is given and
// stores nothing for later. A waiter takes a ticket *before* it checks the state it
// waits on, then waits with that ticket; a notification given in between completes
// the wait at once, so no wake-up is ever lost:
//
//   for (;;) {
//     auto t = changed.prepare();
//     if (condition()) break;
//     co_await changed.wait(t);
//   }
//
// Cancellation contract: a wait carries no data. Cancelled (through the awaiting
// coroutine's cancellation slot), it ends with operation_aborted and leaves the
// signal as if it had never been waited on. Every primitive of this directory is
// built so that this wait is its only suspension point; that is what lets them
// promise that a cancelled operation moved nothing.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <list>
#include <memory>

namespace qvx::async {

class notify {
 public:
  using ticket = std::uint64_t;
  using handler_type = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  notify();
  notify(const notify&) = delete;
  notify& operator=(const notify&) = delete;
  // Waits still pending end with operation_aborted. A cancellation emitted for one
  // of them afterwards finds nothing to do: it never reaches the destroyed signal.
  ~notify();

  // The current generation; lock-free.
  ticket prepare() const noexcept { return core_->generation.load(std::memory_order_seq_cst); }

  // Wakes every current waiter. Lock-free when nobody waits.
  void notify_all() noexcept;

  // As notify_all, but a waiter whose executor runs on the calling thread is
  // resumed right here, inside this call, rather than in a later round of the
  // scheduler. Only for a caller that afterwards touches nothing but what it keeps
  // alive itself (a completion handler whose last act this is, or a coroutine
  // holding its state by shared_ptr): the waiter may do anything, destroying the
  // caller's other state included.
  void notify_all_here() noexcept;

  // Completes (with success) once notify_all has been called after `t` was taken,
  // at once when that already happened. Cancelled: operation_aborted.
  template <class CompletionToken>
  auto async_wait(ticket t, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        initiate_wait{this}, token, t);
  }

  // async_wait for coroutines; a cancelled wait throws system_error(operation_aborted),
  // as every Asio operation awaited with use_awaitable does.
  boost::asio::awaitable<void> wait(ticket t);

  // Number of tasks waiting right now (for tests and assertions).
  std::size_t waiting() const noexcept { return core_->waiting.load(std::memory_order_relaxed); }

 private:
  struct initiate_wait {
    notify* self;
    template <class Handler>
    void operator()(Handler&& handler, ticket t) const {
      // The executor is taken here, from the handler's own type: once type-erased,
      // its executor no longer offers blocking.never, and a completion run inline
      // from inside the waiter's own initiation (a ticket already outdated) would
      // re-enter the waiting coroutine.
      boost::asio::any_io_executor ex =
          boost::asio::require(boost::asio::get_associated_executor(handler), boost::asio::execution::blocking.never);
      self->start_wait(t, handler_type(std::forward<Handler>(handler)), std::move(ex));
    }
  };
  struct waiter {
    std::uint64_t id;
    handler_type handler;
    boost::asio::any_io_executor executor;  // never blocking
  };
  // Kept apart from the notify object: a waiter's cancellation handler stays in its
  // slot until the completion has run on the waiter's executor, which can be after
  // the notify is gone, so the handler holds this only weakly.
  struct core {
    std::atomic<ticket> generation{0};
    std::atomic<std::size_t> waiting{0};
    std::mutex mutex;
    // A list: waiters are only ever move-constructed. The move assignment of
    // any_completion_handler in Boost 1.81 recurses without end, so no container
    // that shifts its elements (vector::erase) may hold them.
    std::list<waiter> waiters;  // guarded by mutex
    std::uint64_t next_id = 0;  // guarded by mutex
    void cancel(std::uint64_t id) noexcept;
  };
  struct cancel_handler;

  void start_wait(ticket t, handler_type handler, boost::asio::any_io_executor executor);
  void wake_all(bool here) noexcept;

  const std::shared_ptr<core> core_;
};

}  // namespace qvx::async
