#pragma once
// Runs one coroutine on a test's io_context until it and everything it started
// have finished, so no work is left behind.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

namespace qvx::test {

namespace detail {
template <class T>
boost::asio::awaitable<void> store_in(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

template <class T>
T run_io(boost::asio::io_context& io, boost::asio::awaitable<T> op,
         std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, detail::store_in(std::move(op), &out), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && !io.stopped() && std::chrono::steady_clock::now() < deadline)
    io.run_one_until(deadline);
  if (failure) std::rethrow_exception(failure);
  if (!out) {
    ADD_FAILURE() << "operation did not finish within " << limit.count() << " s";
    throw std::runtime_error("operation did not finish");
  }
  return std::move(*out);
}

// Lets remaining work end (call after stopping servers); fails if some is left.
inline void drain_io(boost::asio::io_context& io,
                     std::chrono::seconds limit = std::chrono::seconds(10)) {
  io.restart();
  io.run_for(limit);
  EXPECT_TRUE(io.stopped()) << "work left behind in the io_context";
}

}  // namespace qvx::test
