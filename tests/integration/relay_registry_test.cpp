// The test server's endpoint registry as an agent meets it: endpoints outlive their
// agent's connection as "offline", `run` (EndpointStartAll) and `start`
// (EndpointGuidStart) bring them back on the same address, and a transient agent's
// endpoints (`ping`) are forgotten with its connection.

#include "common/protocol/messages.hpp"
#include "tests/support/client/session_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qvx {
namespace {

using test::client_runner;

struct RelayRegistry : ::testing::Test {
  test::temp_dir dir, other_dir;
  test::test_server server{test::test_server_options{.record_data = false}};
  test::test_relay relay{server};

  static void connected(client_runner& agent) {
    ASSERT_TRUE(agent.wait_event(test::is_connect_state(proto::connect_state_value::connected)));
  }
  static void finish(client_runner& agent) {
    agent.close_commands();
    agent.drop_events();
    EXPECT_TRUE(agent.wait_done());
  }
  // The acknowledgement of `guid` (any, when empty) from event `from` on.
  static std::optional<proto::endpoint_ack> ack(client_runner& agent, const std::string& guid, std::size_t from = 0) {
    auto m = agent.wait_event(
        [&](const proto::message& e) {
          auto* a = e.get_if<proto::endpoint_ack>();
          return a && (guid.empty() || a->guid == guid);
        },
        std::chrono::seconds(10), from);
    if (!m) return std::nullopt;
    return *m->get_if<proto::endpoint_ack>();
  }
  // guid -> status, as `ls` from another agent shows it.
  std::map<std::string, std::string> listing() {
    client_runner other(test::shared_config_for(server, other_dir.path));
    connected(other);
    EXPECT_TRUE(other.command(proto::message{proto::endpoint_list{}}));
    auto m = other.wait_event([](const proto::message& e) { return e.is<proto::endpoint_list_ack>(); });
    finish(other);
    std::map<std::string, std::string> out;
    if (m)
      for (const auto& ep : m->get_if<proto::endpoint_list_ack>()->endpoints) out[ep.guid] = ep.status.value_or("");
    return out;
  }
  static proto::message start_tcp(std::uint32_t port) {
    proto::endpoint_start start;
    start.local_proto = proto::protocol::tcp;
    start.local_addr = "127.0.0.1";
    start.local_port = port;
    return proto::message{std::move(start)};
  }
  bool agent_gone() {
    return server.wait_until([&] { return server.open_connections() == 0; });
  }
};

TEST_F(RelayRegistry, OfflineWithoutItsAgentBackWithRunOrStart) {
  auto config = test::shared_config_for(server, dir.path);
  std::string guid;
  std::uint32_t port = 0;
  {
    client_runner agent(config);
    connected(agent);
    ASSERT_TRUE(agent.command(start_tcp(9)));
    auto a = ack(agent, "");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, std::optional<std::string>("online"));
    guid = a->guid;
    port = a->remote_port;
    finish(agent);
  }
  ASSERT_TRUE(agent_gone());
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{guid, "offline"}}));

  // The same agent (same agent_id) asks for all its endpoints, as `run` does.
  client_runner agent(config);
  connected(agent);
  ASSERT_TRUE(agent.command(proto::message{proto::endpoint_start_all{}}));
  auto a = ack(agent, guid);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, std::optional<std::string>("online"));
  EXPECT_EQ(a->remote_port, port) << "the public address survives";
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{guid, "online"}}));

  // `start` with a guid: acknowledged again; an unknown guid is an error that
  // names it.
  const auto before = agent.events().size();
  proto::endpoint_guid_start start;
  start.guid = guid;
  ASSERT_TRUE(agent.command(proto::message{std::move(start)}));
  EXPECT_TRUE(ack(agent, guid, before));
  proto::endpoint_guid_start unknown;
  unknown.guid = "no-such-guid";
  ASSERT_TRUE(agent.command(proto::message{std::move(unknown)}));
  auto err = agent.wait_event([](const proto::message& e) { return e.is<proto::error>(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->get_if<proto::error>()->kind, proto::error_kind::publish_failed);
  EXPECT_NE(err->get_if<proto::error>()->message.find("no-such-guid"), std::string::npos);
  finish(agent);
  ASSERT_TRUE(agent_gone());
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{guid, "offline"}}));
}

TEST_F(RelayRegistry, TransientAgentsEndpointsGoWithItsConnection) {
  std::string kept;
  {
    client_runner agent(test::shared_config_for(server, dir.path));
    connected(agent);
    ASSERT_TRUE(agent.command(start_tcp(9)));
    auto a = ack(agent, "");
    ASSERT_TRUE(a);
    kept = a->guid;
    finish(agent);
  }
  test::client_runner_options o;
  o.session.transient = true;
  client_runner pinger(test::shared_config_for(server, dir.path), std::move(o));
  connected(pinger);
  ASSERT_TRUE(pinger.command(start_tcp(10)));
  auto a = ack(pinger, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{kept, "offline"}, {a->guid, "online"}}));
  finish(pinger);
  ASSERT_TRUE(agent_gone());
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{kept, "offline"}}));
}

}  // namespace
}  // namespace qvx
