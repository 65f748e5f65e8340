#pragma once
// Blocking work (libcurl transfers, libzip, large file writes) runs on a small pool
// of worker threads so that the networking thread never stalls on it:
//
//   auto stat = [&] { return std::filesystem::file_size(p); };
//   auto size = co_await run_blocking(std::move(stat));
//
// The awaiting coroutine resumes on its own executor once `fn` has returned, with
// fn's value (or its exception rethrown).
//
// Cancellation: a blocking call cannot be interrupted from outside, so the wait is
// not cancellable; a cancelled coroutine still resumes only after `fn` has returned,
// which is what lets `fn` use references into the coroutine's frame. Work that must
// stop early watches its own flag (see download_file).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qvx::client {

namespace detail {
struct blocking_job {
  virtual ~blocking_job() = default;
  virtual void run() noexcept = 0;
};
// Queues `job` on the process-wide pool (started on first use, a few threads).
void submit_blocking(std::unique_ptr<blocking_job> job);

template <class F>
struct blocking_job_of final : blocking_job {
  explicit blocking_job_of(F f) : fn(std::move(f)) {}
  void run() noexcept override { fn(); }
  F fn;
};
template <class F>
void submit_blocking_fn(F f) {
  submit_blocking(std::make_unique<blocking_job_of<F>>(std::move(f)));
}
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<stored> out;
  std::exception_ptr failure;
  auto initiate = [&fn, &out, &failure](auto handler) {
    // The tracked executor keeps the caller's io_context from running out of work
    // while nothing but the worker is busy.
    auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
    detail::submit_blocking_fn([&fn, &out, &failure, ex, h = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out.emplace(true);
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      boost::asio::post(ex, std::move(h));
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiate), boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace qvx::client
