// `ping` through the real tunnel: the dispatcher and the agent's own client task
// against the test server's relay, which acknowledges every echo service with a
// public port and, like the network's server, answers each status report.

#include "client/dispatch/dispatcher.hpp"
#include "client/l10n/l10n.hpp"
#include "common/log.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/client/session_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace qvx::client {
namespace {

struct ping_run {
  result<void> outcome;
  std::string out;
  std::string errors;  // ERROR lines of the measurement (binds, pings)
};

ping_run run_ping(test::test_server& server, const std::filesystem::path& dir, std::int32_t services) {
  boost::asio::io_context ctx;
  const auto out_path = dir / "out";
  const int out_fd = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open((dir / "err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dispatch_io io;
  io.out_fd = out_fd;
  io.err_fd = err_fd;
  io.draw = false;
  io.colour = false;
  // The echo server listens from the start; nothing to wait for.
  io.ping.settle = std::chrono::milliseconds(0);
  cli c;
  c.command = command{command_kind::ping, ping_args{services, true}};
  auto [tx, rx] = async::make_bounded_channel<proto::message>(command_queue_capacity);
  log::capture_guard logs(log::level::error);
  auto op = run_command_with(std::move(c), test::shared_config_for(server, dir), std::move(tx), std::move(rx),
                             std::move(io));
  ping_run r{test::run_io(ctx, std::move(op), std::chrono::seconds(30)), {}, {}};
  for (const auto& rec : logs.sink().records())
    if (rec.target == "quorvex_client::ping") r.errors += rec.message + "\n";
  test::drain_io(ctx);
  ::close(out_fd);
  ::close(err_fd);
  r.out = test::slurp(out_path);
  return r;
}

// Six hundred echo services: their acknowledgements and status answers overflow
// the event queue many times over while the first ones are measured, and every
// measurement still gets through the tunnel, each on the port bound for it.
TEST(PingTunnel, SixHundredEchoServicesAreAllMeasured) {
  test::temp_dir dir;
  test::test_server server({.record = false});
  test::test_relay relay(server, test::relay_options{.status_acks = true});
  const auto r = run_ping(server, dir.path, 600);
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().joined();
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 600);
  EXPECT_EQ(r.out.find_first_not_of("0123456789\n"), std::string::npos)
      << "a measurement failed: " << r.out.substr(0, 200);
  EXPECT_EQ(r.errors, "");
  relay.stop();
  server.stop();
}

// Each echo port is held from the moment it is chosen: repeated runs never meet
// "Address already in use".
TEST(PingTunnel, NoBindRaceOverTwentyRuns) {
  test::temp_dir dir;
  test::test_server server({.record = false});
  test::test_relay relay(server, test::relay_options{.status_acks = true});
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const auto r = run_ping(server, dir.path, 5);
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().joined();
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
    EXPECT_EQ(r.out.find_first_not_of("0123456789\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.errors, "");
  }
  relay.stop();
  server.stop();
}

}  // namespace
}  // namespace qvx::client
