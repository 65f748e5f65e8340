#include "client/blocking.hpp"
#include "tests/support/asio_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qvx::client {
namespace {

namespace asio = boost::asio;

struct seen {
  std::thread::id worker, resumed;
  int value = 0;
  std::string failure;
};

asio::awaitable<seen> hop() {
  seen s;
  auto work = [&s] {
    s.worker = std::this_thread::get_id();
    return 42;
  };
  s.value = co_await run_blocking(std::move(work));
  s.resumed = std::this_thread::get_id();
  auto boom = [] { throw std::runtime_error("boom"); };
  try {
    co_await run_blocking(std::move(boom));
  } catch (const std::runtime_error& e) {
    s.failure = e.what();
  }
  co_return s;
}

TEST(RunBlocking, RunsOffThreadResumesOnTheCallersAndCarriesValuesAndExceptions) {
  asio::io_context io;
  // Nothing else keeps this io_context busy while the worker runs: the wait itself
  // must count as work, or run() would return early.
  std::optional<seen> out;
  asio::co_spawn(io, hop(), [&out](std::exception_ptr e, seen v) {
    if (!e) out = v;
  });
  io.run();
  ASSERT_TRUE(out) << "io_context::run returned before the coroutine finished";
  const auto& s = *out;
  EXPECT_EQ(s.value, 42);
  EXPECT_NE(s.worker, std::this_thread::get_id());
  EXPECT_EQ(s.resumed, std::this_thread::get_id());
  EXPECT_EQ(s.failure, "boom");
  test::drain_io(io);
}

}  // namespace
}  // namespace qvx::client
