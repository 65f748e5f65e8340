#pragma once
// A time limit in whole seconds around one connect step.

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

// "{name} timed out after {seconds} seconds"
error timeout_error(std::string_view name, std::uint64_t seconds);

namespace detail {
// Runs `op` to its end, or until `seconds` pass; then it cancels `op` and waits for
// it to unwind. True when `op` finished first. 0, or a limit too large to add to
// the clock, means no limit.
boost::asio::awaitable<bool> run_with_timeout(std::uint64_t seconds,
                                              boost::asio::awaitable<void> op);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<result<T>> op,
                                          std::optional<result<T>>* out) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

// The result of `op`, unchanged, when it ends within `seconds`; otherwise `op` is
// cancelled (whatever it had opened is closed) and the result is timeout_error.
template <class T>
boost::asio::awaitable<result<T>> with_timeout(std::string name, std::uint64_t seconds,
                                               boost::asio::awaitable<result<T>> op) {
  std::optional<result<T>> out;
  auto stored = detail::store_result(std::move(op), &out);  // named: see CONTRIBUTING.md
  const bool finished = co_await detail::run_with_timeout(seconds, std::move(stored));
  // The limit and the operation can end in the same turn: a success that made it
  // back is kept. An error after the limit is the cancellation's own, so the limit
  // is reported instead.
  if (out && (finished || out->has_value())) co_return std::move(*out);
  co_return timeout_error(name, seconds);
}

}  // namespace qvx
