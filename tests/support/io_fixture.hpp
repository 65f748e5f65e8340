#pragma once
// A test fixture owning one io_context. It fails the test if work is left in the
// context at the end (a coroutine still suspended, a handler never run), and offers
// bounded waits on conditions instead of sleeps.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace qvx::test {

// Completion of a coroutine spawned by a test: an escaped exception fails the test.
struct expect_no_exception {
  std::string what;
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << what << " threw: " << ex.what();
    } catch (...) {
      ADD_FAILURE() << what << " threw";
    }
  }
};

class io_fixture : public ::testing::Test {
 protected:
  boost::asio::io_context ctx;

  void spawn(boost::asio::awaitable<void> body, std::string what = "coroutine") {
    boost::asio::co_spawn(ctx, std::move(body), expect_no_exception{std::move(what)});
  }

  // Runs ready handlers until `done` holds; false after `limit` without it.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ctx.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ctx.run_one_for(std::chrono::milliseconds(50));
      if (ctx.stopped()) ctx.restart();
    }
    return true;
  }

  // Runs every ready handler (no waiting).
  void drain() {
    ctx.restart();
    ctx.poll();
  }

  void TearDown() override {
    drain();
    EXPECT_TRUE(ctx.stopped()) << "work left in the io_context";
  }
};

}  // namespace qvx::test
