/*
 * Starts a coroutine on a strand or on a single-thread executor, and tracks it through one shared
 * state held by the handle, the spawn completion and any dispatched cancellation. When the
 * coroutine ends, the completion stores any failure other than operation_aborted, sets finished
 * and wakes finished_signal. cancel() sends a terminal cancellation to the coroutine's own
 * executor, because the cancellation signal is only touched there. wait() takes a ticket before
 * checking finished, so a finish that lands between the check and the wait still wakes it.
 */
#include "common/async/task.hpp"

#include "common/async/notify.hpp"
#include "common/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>

namespace qvx::async {

namespace {
constexpr const char* log_target = "quorvex_common::async";
}

namespace {
// The executor under a strand, so a task placed on "the same thread" does not pay
// for its spawner's strand.
boost::asio::any_io_executor without_strand(const boost::asio::any_io_executor& ex) {
  // Only a strand over any_io_executor is seen through. Any other executor, strand types included,
  // is returned unchanged.
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}
}  // namespace

struct task::state {
  state(const boost::asio::any_io_executor& ex, placement where)
      : executor(where == placement::own_strand ? boost::asio::any_io_executor(boost::asio::make_strand(ex))
                                                : without_strand(ex)) {}
  boost::asio::any_io_executor executor;    // a strand, or a single thread's executor
  boost::asio::cancellation_signal signal;  // used on `executor` only
  // Set once, by on_finished, and never cleared. The release store pairs with the acquire loads in
  // cancel, done, wait and emit_cancel.
  std::atomic<bool> finished{false};
  notify finished_signal;
  mutable std::mutex mutex;
  std::exception_ptr failure;  // guarded by mutex
};

namespace {

// The completion of the spawned coroutine (a named type: lambdas that capture are
// kept away from coroutine machinery on GCC 12).
struct on_finished {
  std::shared_ptr<task::state> st;
  // The exception is rethrown only to sort it by type. A system_error carrying operation_aborted
  // is cancellation and leaves failure empty; every other exception is logged and stored.
  void operator()(std::exception_ptr e) const {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& err) {
        if (err.code() != boost::asio::error::operation_aborted) {
          QVX_ERROR(log_target, "Task failed: {}", err.what());
          std::lock_guard lock(st->mutex);
          st->failure = e;
        }
      } catch (const std::exception& err) {
        QVX_ERROR(log_target, "Task failed: {}", err.what());
        std::lock_guard lock(st->mutex);
        st->failure = e;
      } catch (...) {
        QVX_ERROR(log_target, "Task failed with an unknown exception");
        std::lock_guard lock(st->mutex);
        st->failure = e;
      }
    }
    // finished is set before notify_all, so a woken waiter finds it true when it checks again.
    st->finished.store(true, std::memory_order_release);
    st->finished_signal.notify_all();
  }
};

struct emit_cancel {
  std::shared_ptr<task::state> st;
  void operator()() const {
    // Checked again here, on the coroutine's executor, because the coroutine may have ended
    // between cancel()'s check on the caller's thread and this call.
    if (!st->finished.load(std::memory_order_acquire)) st->signal.emit(boost::asio::cancellation_type::terminal);
  }
};

}  // namespace

task task::spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body, placement where) {
  task t;
  t.state_ = std::make_shared<state>(ex, where);
  auto& st = *t.state_;
  // The slot bound to the completion handler is the one co_spawn uses for the coroutine, so
  // signal.emit reaches whatever it is awaiting. on_finished holds the state, which therefore
  // outlives a detached or destroyed handle.
  boost::asio::co_spawn(st.executor, std::move(body),
                        boost::asio::bind_cancellation_slot(st.signal.slot(), on_finished{t.state_}));
  return t;
}

task& task::operator=(task&& other) noexcept {
  if (this != &other) {
    // The coroutine this handle already owns is cancelled before the handle takes over other's.
    // Moving leaves other.state_ null, so other's destructor cancels nothing.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

task::~task() { cancel(); }

void task::cancel() noexcept {
  if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
  // dispatch runs emit_cancel inline when the caller is already on the executor, and queues it
  // otherwise. emit_cancel keeps the state alive until then.
  boost::asio::dispatch(state_->executor, emit_cancel{state_});
}

// Only this handle's reference is dropped. on_finished still holds the state, and the destructor
// finds state_ null and emits nothing.
void task::detach() noexcept { state_.reset(); }

bool task::done() const noexcept { return !state_ || state_->finished.load(std::memory_order_acquire); }

std::exception_ptr task::failure() const {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

boost::asio::awaitable<void> task::wait() const {
  // The copy keeps the state alive while this coroutine waits, even if the handle goes away.
  auto st = state_;
  if (!st) co_return;
  for (;;) {
    const auto t = st->finished_signal.prepare();
    if (st->finished.load(std::memory_order_acquire)) co_return;
    co_await st->finished_signal.wait(t);
  }
}

}  // namespace qvx::async
