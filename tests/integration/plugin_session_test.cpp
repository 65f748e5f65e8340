// A plugin endpoint through the whole client session against the test server:
// the runner's statuses travel on the wire, and the server's acknowledgement of a
// stop stops the endpoint's local server.

#include "client/process/subprocess.hpp"
#include "client/session/endpoints.hpp"
#include "tests/support/client/session_harness.hpp"
#include "tests/support/plugin_waits.hpp"
#include "tests/support/proc_children.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Serves the endpoint with `sleep 100` on a port that the test itself listens on.
class sleeping_plugin final : public plugin {
 public:
  explicit sleeping_plugin(std::uint16_t port) : port_(port) {}
  std::string_view name() const override { return "sleeping"; }
  asio::awaitable<result<void>> setup(const shared_config_ptr&, const session_options&, plugin_command_receiver&,
                                      const progress_sender&) const override {
    co_return result<void>{};
  }
  asio::awaitable<result<subprocess_handle>> publish(const proto::server_endpoint&, const shared_config_ptr&,
                                                     const session_options&,
                                                     const progress_sender& progress) const override {
    auto ex = co_await asio::this_coro::executor;
    co_return spawn_subprocess(ex, "sleep", {"100"}, std::nullopt, {}, progress, port_);
  }

 private:
  std::uint16_t port_;
};

enum class ending { stop_ack, remove_ack, server_break, dispatcher_break, session_end };

TEST(PluginSession, AcknowledgedPluginEndpointGoesOnlineAndStopsWithItsRecord) {
  const std::vector<std::pair<const char*, ending>> cases = {
      {"EndpointStopAck", ending::stop_ack},          {"EndpointRemoveAck", ending::remove_ack},
      {"Break from the server", ending::server_break}, {"Break from the dispatcher", ending::dispatcher_break},
      {"the session ends", ending::session_end},
  };
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    asio::io_context held_io;
    asio::ip::tcp::acceptor held(held_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = held.local_endpoint().port();
    endpoint_settings settings;
    settings.registry = [port] {
      plugin_registry r;
      r.insert(proto::protocol::webdav, std::make_shared<sleeping_plugin>(port));
      return r;
    };
    scoped_endpoint_settings scope(settings);

    test::test_server server;
    test::temp_dir dir;
    test::client_runner client(test::shared_config_for(server, dir.path));
    ASSERT_TRUE(client.wait_event(test::is_connect_state(proto::connect_state_value::connected)));

    proto::endpoint_ack ack;
    ack.guid = "w1";
    ack.status = "pending";
    ack.client.emplace();
    ack.client->local_proto = proto::protocol::webdav;
    ack.client->local_addr = "/srv/share";
    proto::message ack_msg{ack};
    ASSERT_TRUE(server.send(std::move(ack_msg)));

    const auto waiting = server.wait_for(test::endpoint_status_is("w1", "waiting"));
    ASSERT_TRUE(waiting);
    const auto online = server.wait_for(test::endpoint_status_is("w1", "online"), 10s, waiting->index + 1);
    ASSERT_TRUE(online);
    EXPECT_EQ(online->message.get_if<proto::endpoint_status>()->client, ack.client);
    const auto forwarded = client.wait_event([](const proto::message& m) { return m.is<proto::endpoint_ack>(); });
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->get_if<proto::endpoint_ack>()->status, "pending");
    ASSERT_EQ(test::child_pids().size(), 1u);

    proto::guid_message g;
    g.guid = "w1";
    switch (how) {
      case ending::stop_ack: {
        proto::message m{proto::endpoint_stop_ack{g}};
        ASSERT_TRUE(server.send(std::move(m)));
        break;
      }
      case ending::remove_ack: {
        proto::message m{proto::endpoint_remove_ack{g}};
        ASSERT_TRUE(server.send(std::move(m)));
        break;
      }
      case ending::server_break: {
        proto::message m{proto::break_{g}};
        ASSERT_TRUE(server.send(std::move(m)));
        break;
      }
      case ending::dispatcher_break: {
        proto::message m{proto::break_{g}};
        ASSERT_TRUE(client.command(std::move(m)));
        break;
      }
      case ending::session_end:
        client.close_commands();
        break;
    }
    EXPECT_TRUE(test::eventually([] { return test::child_pids().empty(); })) << "the local server still runs";
    if (how != ending::session_end) {
      // The forwarder's last word, once the server program is gone.
      EXPECT_TRUE(server.wait_for(test::endpoint_status_is("w1", "offline"), 10s, online->index + 1));
      EXPECT_FALSE(server.wait_for(test::endpoint_status_is("w1", "online"), 100ms, online->index + 1))
          << "online only once";
    }
    if (how == ending::stop_ack) {
      EXPECT_TRUE(client.wait_event([](const proto::message& m) { return m.is<proto::endpoint_stop_ack>(); }));
    }
  }
}

}  // namespace
}  // namespace qvx::client
