// Reliability of the client task: a server that cuts the connection again and again
// leaves no file descriptor and no thread behind once the task has ended.

#include "tests/support/client/session_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qvx {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> no_sleep(std::chrono::nanoseconds) { co_return; }

TEST(SessionReliability, TwoHundredCutConnectionsLeaveNoDescriptorOrThreadBehind) {
  constexpr std::size_t cuts = 200;
  test::temp_dir dir;
  test::test_server server;
  auto reply = test::hello_reply::ack_with();
  reply.after = test::hello_reply::then::drop;
  server.set_hello_replies({reply});
  auto config = test::shared_config_for(server, dir.path);

  const auto fds_before = test::open_fd_count();
  const auto threads_before = test::thread_count();
  {
    test::client_runner_options o;
    o.hooks.sleep = no_sleep;
    test::client_runner client(config, o);
    ASSERT_TRUE(server.wait_until([&] { return server.connections() >= cuts; }, 60s));
    server.set_hello_replies({test::hello_reply::ack_with()});
    client.close_commands();
    ASSERT_TRUE(client.wait_done(20s));
    EXPECT_TRUE(client.outcome()->has_value());
    // Each lost connection was reported once, and only those: every connection but
    // the last, which ended in order when the commands did. The events: Connecting;
    // Connected per connection; Error, Disconnected and Connecting per lost one; the
    // orderly end's Disconnected.
    const std::size_t connections = server.connections();
    const std::size_t lost = connections - 1;
    ASSERT_TRUE(client.wait_event_count(2 + connections + 3 * lost));
    const auto events = client.events();
    std::size_t errors = 0;
    for (const auto& e : events) errors += e.is<proto::error>();
    EXPECT_EQ(errors, lost);
    EXPECT_EQ(events.size(), 2 + connections + 3 * lost);
  }
  ASSERT_TRUE(server.wait_until([&] { return server.open_connections() == 0; }))
      << "open " << server.open_connections() << " of " << server.connections() << " fds " << test::open_fd_count()
      << " before " << fds_before << " closes " << server.closes_received();
  EXPECT_EQ(test::open_fd_count(), fds_before);
  EXPECT_EQ(test::thread_count(), threads_before);
}

}  // namespace
}  // namespace qvx
