#pragma once
// An owned handle to a spawned coroutine. Dropping the handle (or assigning over it)
// cancels the coroutine; `detach` lets it run on alone.
//
//   auto t = qvx::async::task::spawn(ex, run_data_channel(...));
//   ...
//   co_await t.wait();   // until it has finished
//
// The coroutine runs on its own strand of the given executor (or, for executors run
// by one thread, on the executor itself), and cancellation (terminal) is emitted
// there: each awaited operation then ends with
// operation_aborted, and the primitives of this directory keep their data where it
// was. The top of the task catches what the coroutine throws: cancellation ends it
// quietly, anything else is a bug and is logged at ERROR level.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>

namespace qvx::async {

class task {
 public:
  task() = default;
  task(task&&) noexcept = default;
  task& operator=(task&& other) noexcept;
  ~task();

  // Where the coroutine runs: on a new strand of the executor, or on the executor
  // itself, which must then be run by one thread (it is its own strand; a strand
  // would only cost an allocation per copy of the executor and per completion).
  enum class placement { own_strand, same_thread };

  // Starts `body` at once on `ex`, placed as said (same_thread looks through a
  // strand to the executor under it).
  static task spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body,
                    placement where = placement::own_strand);

  // Asks the coroutine to stop; it ends at its next suspension point. Harmless when
  // it has already finished.
  void cancel() noexcept;
  // Gives up ownership: the coroutine runs to its own end.
  void detach() noexcept;
  // The coroutine has finished (normally, by cancellation or by an exception).
  bool done() const noexcept;
  // An exception other than cancellation that ended the coroutine, if any.
  std::exception_ptr failure() const;
  // Completes once the coroutine has finished; at once if it has. Cancelling this
  // wait only stops the waiting, not the task.
  boost::asio::awaitable<void> wait() const;

  explicit operator bool() const noexcept { return state_ != nullptr; }

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace qvx::async
