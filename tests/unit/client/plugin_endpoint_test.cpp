#include "client/l10n/l10n.hpp"
#include "client/plugins/runner.hpp"
#include "client/plugins/web_server.hpp"
#include "client/session/endpoints.hpp"
#include "client/session/handlers.hpp"
#include "common/log.hpp"
#include "common/port_check.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/io_fixture.hpp"
#include "tests/support/proc_children.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A local server for tests: listens on its port after a delay ("listen"), never
// ("never"), or fails after the delay ("fail").
constexpr const char* listener_script = R"(import socket, sys, time
port, delay, mode = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
time.sleep(delay)
if mode == 'fail':
    sys.stderr.write('boom\n')
    sys.exit(2)
if mode == 'listen':
    s = socket.socket()
    s.bind(('127.0.0.1', port))
    s.listen()
time.sleep(1000)
)";

struct test_plugin_spec {
  enum class setup_mode { ok, fail, block };
  setup_mode setup = setup_mode::ok;
  std::string program = "sleep";
  std::vector<std::string> args = {"100"};
  std::uint16_t port = 0;  // 0: the endpoint's local_port
};

class test_plugin final : public plugin {
 public:
  explicit test_plugin(test_plugin_spec spec) : spec_(std::move(spec)) {}
  std::string_view name() const override { return "test"; }

  asio::awaitable<result<void>> setup(const shared_config_ptr&, const session_options&,
                                      plugin_command_receiver& commands, const progress_sender&) const override {
    ++setup_calls;
    struct on_exit {
      std::atomic<int>& n;
      ~on_exit() { ++n; }
    } count_end{setup_ends};
    if (spec_.setup == test_plugin_spec::setup_mode::fail) co_return error("no disk");
    if (spec_.setup == test_plugin_spec::setup_mode::block) {
      auto msg = co_await commands.recv();
      co_return error(msg ? "stopped" : "commands closed");
    }
    co_return result<void>{};
  }

  asio::awaitable<result<subprocess_handle>> publish(const proto::server_endpoint& endpoint,
                                                     const shared_config_ptr&, const session_options&,
                                                     const progress_sender& progress) const override {
    auto ex = co_await asio::this_coro::executor;
    const auto port = spec_.port ? spec_.port : static_cast<std::uint16_t>(endpoint.client->local_port);
    co_return spawn_subprocess(ex, spec_.program, spec_.args, std::nullopt, {}, progress, port);
  }

  mutable std::atomic<int> setup_calls{0};
  mutable std::atomic<int> setup_ends{0};  // also when cancelled

 private:
  test_plugin_spec spec_;
};

test_plugin_spec python_listener(std::uint16_t port, double delay, std::string mode) {
  return {test_plugin_spec::setup_mode::ok,
          "/usr/bin/python3",
          {"-c", listener_script, std::to_string(port), std::to_string(delay), std::move(mode)},
          port};
}

proto::server_endpoint plugin_endpoint(std::string guid, std::uint32_t port,
                                       proto::protocol p = proto::protocol::webdav) {
  proto::server_endpoint ep;
  ep.guid = std::move(guid);
  ep.status = "pending";
  ep.client.emplace();
  ep.client->local_proto = p;
  ep.client->local_addr = "/srv/share";
  ep.client->local_port = port;
  return ep;
}

// What the server sees, in one word per message.
std::string describe(const proto::message& m) {
  if (const auto* s = m.get_if<proto::endpoint_status>()) return "status:" + s->status.value_or("?");
  if (const auto* e = m.get_if<proto::error>()) {
    const char* kind = e->kind == proto::error_kind::publish_failed   ? "PublishFailed"
                       : e->kind == proto::error_kind::execute_failed ? "ExecuteFailed"
                                                                       : "other";
    return std::string("error:") + kind;
  }
  return proto::kind_name(m);
}

bool has_line(const log::capture_sink& sink, log::level lv, std::string_view text) {
  for (const auto& r : sink.records())
    if (r.lvl == lv && r.message == text) return true;
  return false;
}

std::size_t count_lines(const log::capture_sink& sink, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) n += r.message.rfind(prefix, 0) == 0;
  return n;
}

// A listener held by the test: "some other program" on the port.
struct held_port {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

class PluginEndpointTest : public test::io_fixture {
 protected:
  fair_channel::ends fair = fair_channel::create();
  std::vector<proto::message> sent;  // what reached the fair queue, in order

  void collect() {
    while (auto m = fair.receiver.try_recv()) sent.push_back(std::move(*m));
  }
  std::vector<std::string> sent_words() {
    collect();
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(describe(m));
    return out;
  }
  bool saw(std::string_view word) {
    for (const auto& w : sent_words())
      if (w == word) return true;
    return false;
  }
  void TearDown() override {
    EXPECT_TRUE(run_until([] { return test::child_pids().empty(); }, 15s)) << "a child was left behind";
    io_fixture::TearDown();
  }
};

// ---- runner ----

struct runner_case {
  std::string name;
  std::function<test_plugin_spec(std::uint16_t held)> spec;
  std::vector<std::string> expected;
  bool waiting_lines;
};

TEST_F(PluginEndpointTest, RunnerReportsWhatBecameOfTheServer) {
  const auto start_text = l10n::localize_plain(l10n::key::error_start_server);
  const std::vector<runner_case> cases = {
      {"listening at once",
       [](std::uint16_t held) { return test_plugin_spec{test_plugin_spec::setup_mode::ok, "sleep", {"100"}, held}; },
       {"status:waiting", "status:online", "status:offline"},
       false},
      {"listening late",
       [](std::uint16_t) { return python_listener(test::free_loopback_port(), 0.8, "listen"); },
       {"status:waiting", "status:online", "status:offline"},
       true},
      {"never listening",
       [](std::uint16_t) { return python_listener(test::free_loopback_port(), 0, "never"); },
       {"status:waiting", "error:PublishFailed", "status:offline"},
       true},
      {"exits with an error",
       [](std::uint16_t) { return python_listener(test::free_loopback_port(), 0.3, "fail"); },
       {"status:waiting", "error:ExecuteFailed", "status:offline"},
       true},
      {"setup fails",
       [](std::uint16_t) { return test_plugin_spec{test_plugin_spec::setup_mode::fail}; },
       {"status:waiting", "error:PublishFailed", "status:offline"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    held_port held;
    log::capture_guard logs;
    auto plugin = std::make_shared<test_plugin>(c.spec(held.port()));
    auto [cmd_tx, cmd_rx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
    auto [progress_tx, progress_rx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
    auto slot = std::make_shared<plugin_server_slot>();
    runner_settings settings;
    settings.step = 100ms;
    settings.start_limit = 2s;
    auto runner = async::task::spawn(
        ctx.get_executor(), run_plugin_endpoint(plugin_endpoint("g1", 1), {}, fair.sender, nullptr, plugin,
                                                std::move(cmd_rx), std::move(progress_tx), std::move(progress_rx),
                                                slot, settings));
    ASSERT_TRUE(run_until([&] { return runner.done(); }, 15s));
    // The stored server lives until the session lets it go; then "offline".
    const bool stored = slot->server.has_value();
    EXPECT_EQ(stored, c.expected[1] == "status:online");
    slot->server.reset();
    ASSERT_TRUE(run_until([&] { return saw("status:offline"); }));
    EXPECT_EQ(sent_words(), c.expected);
    EXPECT_EQ(count_lines(logs.sink(), "Waiting for server to start on port") > 0, c.waiting_lines);

    for (const auto& m : sent) {
      if (const auto* s = m.get_if<proto::endpoint_status>()) {
        EXPECT_EQ(s->guid, "g1");
      }
      if (const auto* e = m.get_if<proto::error>()) {
        if (e->kind == proto::error_kind::publish_failed) {
          EXPECT_EQ(e->guid, "g1");
          const std::string expected_text = c.name == "setup fails" ? "Failed to setup plugin" : start_text;
          EXPECT_EQ(e->message, expected_text);
          const std::string chain = c.name == "setup fails" ? "Failed to setup plugin: no disk" : start_text;
          EXPECT_TRUE(has_line(logs.sink(), log::level::error, "Error handling endpoint g1: " + chain));
        } else {
          EXPECT_EQ(e->guid, "");
          EXPECT_NE(e->message.find("python3: exit code 2 (boom)"), std::string::npos) << e->message;
        }
      }
    }
    EXPECT_TRUE(run_until([] { return test::child_pids().empty(); })) << "the server was not stopped";
  }
}

TEST_F(PluginEndpointTest, RunnerWaitsSixtySecondsExactlyOnItsClock) {
  log::capture_guard logs;
  // Every reading of the clock is one second later; the port stays free.
  auto fake = std::make_shared<std::chrono::steady_clock::time_point>();
  runner_settings settings;
  settings.step = 1ms;
  settings.now_fn = [fake] { return *fake += 1s; };
  auto plugin = std::make_shared<test_plugin>(
      test_plugin_spec{test_plugin_spec::setup_mode::ok, "sleep", {"100"}, test::free_loopback_port()});
  auto [cmd_tx, cmd_rx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
  auto [progress_tx, progress_rx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  auto slot = std::make_shared<plugin_server_slot>();
  auto runner = async::task::spawn(
      ctx.get_executor(), run_plugin_endpoint(plugin_endpoint("g2", 1), {}, fair.sender, nullptr, plugin,
                                              std::move(cmd_rx), std::move(progress_tx), std::move(progress_rx),
                                              slot, settings));
  ASSERT_TRUE(run_until([&] { return runner.done() && saw("status:offline"); }));
  // Checks at 1..60 s wait; the one at 61 s gives up.
  EXPECT_EQ(count_lines(logs.sink(), "Waiting for server to start on port"), 60u);
  EXPECT_EQ(sent_words(), (std::vector<std::string>{"status:waiting", "error:PublishFailed", "status:offline"}));
}

// ---- progress forwarding ----

TEST(ProgressThrottle, OneIntermediateReportPerSecond) {
  struct step {
    int at_ms;
    std::uint32_t current;
    std::uint32_t total;
    bool passes;
  };
  const std::vector<step> steps = {
      {0, 0, 10, true},      // the first report
      {20, 1, 10, false},    // intermediate within the second
      {180, 9, 10, false},
      {200, 10, 10, true},   // the last one always
      {210, 0, 0, true},     // nothing to count: always
      {1000, 5, 10, false},  // 790 ms after the last forwarded one
      {1210, 5, 10, true},   // a whole second later
      {1500, 12, 10, true},  // above the total counts as the end
      {900, 6, 10, false},   // the clock went backwards
      {2499, 7, 10, false},
      {2500, 7, 10, true},
  };
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  progress_throttle throttle(t0);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    proto::progress_info p;
    p.current = s.current;
    p.total = s.total;
    EXPECT_EQ(throttle.admit(p, t0 + std::chrono::milliseconds(s.at_ms)), s.passes);
  }
}

TEST_F(PluginEndpointTest, ForwarderStampsTheGuidAndReportsOfflineAtTheEnd) {
  auto [tx, rx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  runner_settings settings;
  auto fake = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1));
  settings.now_fn = [fake] { return *fake; };
  auto ep = plugin_endpoint("g3", 1);
  async::task::spawn(ctx.get_executor(), forward_plugin_progress(ep, "g3", fair.sender, std::move(rx), settings))
      .detach();
  for (std::uint32_t i = 0; i <= 10; ++i) {
    proto::progress p;
    p.current = i;
    p.total = 10;
    p.guid = "foreign";
    proto::message m{std::move(p)};
    ASSERT_EQ(tx.try_send(std::move(m)), async::try_send_status::sent);
  }
  proto::error e;
  e.kind = proto::error_kind::execute_failed;
  e.message = "x";
  proto::message em{std::move(e)};
  ASSERT_EQ(tx.try_send(std::move(em)), async::try_send_status::sent);
  tx = progress_sender{};
  ASSERT_TRUE(run_until([&] { return saw("status:offline"); }));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].get_if<proto::progress>()->current, 0u);
  EXPECT_EQ(sent[1].get_if<proto::progress>()->current, 10u);
  EXPECT_EQ(sent[0].get_if<proto::progress>()->guid, "g3");
  EXPECT_EQ(sent[1].get_if<proto::progress>()->guid, "g3");
  EXPECT_EQ(sent[2].get_if<proto::error>()->guid, "");
  const auto* offline = sent[3].get_if<proto::endpoint_status>();
  ASSERT_NE(offline, nullptr);
  EXPECT_EQ(offline->status, "offline");
  EXPECT_EQ(offline->guid, "g3");
  EXPECT_EQ(offline->client, ep.client);
}

// ---- port check ----

TEST(CheckTcpPort, TakenFreeAndBadAddresses) {
  held_port held;
  auto taken = check_tcp_port("127.0.0.1", held.port());
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(*taken);
  // A wildcard listener holds the loopback port too (no address reuse).
  asio::io_context io;
  asio::ip::tcp::acceptor wildcard(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  EXPECT_TRUE(check_tcp_port("127.0.0.1", wildcard.local_endpoint().port()).value());
  EXPECT_FALSE(check_tcp_port("127.0.0.1", test::free_loopback_port()).value());

  auto bad = check_tcp_port("localhost", 80);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid bind address: localhost");
  EXPECT_EQ(bad.error().chain().size(), 2u);
  // Not a local address: neither taken nor free.
  auto foreign = check_tcp_port("192.0.2.1", 80);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "Failed to check TCP port");
}

// ---- endpoint start ----

TEST(Guid, OnlyPlainWordsAreSafe) {
  for (const char* ok : {"7", "A-b_9", "0f1e2d3c-aaaa-bbbb"}) EXPECT_TRUE(is_guid_text(ok)) << ok;
  for (const char* bad : {"", "a.b", "a b", "a/b", "\xC3\xA9", "..", "a\nb"}) EXPECT_FALSE(is_guid_text(bad)) << bad;
}

asio::awaitable<void> ack_into(client_state* state, proto::server_endpoint ep, const fair_sender* fair,
                               const event_sender* events, const endpoint_settings* settings,
                               std::optional<result<void>>* out) {
  auto outcome = co_await start_endpoint_with(*state, std::move(ep), *fair, *events, *settings);
  out->emplace(std::move(outcome));
}

class EndpointStartTest : public PluginEndpointTest {
 protected:
  client_state state;
  std::optional<event_sender> events_tx;
  event_receiver events_rx;
  std::vector<proto::message> events;
  endpoint_settings settings;
  std::shared_ptr<test_plugin> plugin;

  void SetUp() override {
    auto [tx, rx] = async::make_bounded_channel<proto::message>(event_queue_capacity);
    events_tx = std::move(tx);
    events_rx = std::move(rx);
    settings.runner.step = 50ms;
  }
  void use(test_plugin_spec spec) {
    plugin = std::make_shared<test_plugin>(std::move(spec));
    settings.registry = [p = plugin] {
      plugin_registry r;
      r.insert(proto::protocol::webdav, p);
      return r;
    };
  }
  result<void> ack(proto::server_endpoint ep) {
    std::optional<result<void>> out;
    spawn(ack_into(&state, std::move(ep), &fair.sender, &*events_tx, &settings, &out));
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
    while (auto m = events_rx.try_recv()) events.push_back(std::move(*m));
    return out ? std::move(*out) : result<void>(error("did not finish"));
  }
  void TearDown() override {
    state.endpoints->clear();
    PluginEndpointTest::TearDown();
  }
};

TEST_F(EndpointStartTest, WithoutPluginTheEndpointIsOnlineAtOnce) {
  struct row {
    std::string name;
    proto::protocol protocol;
  };
  use({});
  for (const auto& r : std::vector<row>{{"tcp", proto::protocol::tcp},
                                        {"http", proto::protocol::http},
                                        {"unknown protocol 99", static_cast<proto::protocol>(99)}}) {
    SCOPED_TRACE(r.name);
    sent.clear();
    events.clear();
    ASSERT_TRUE(ack(plugin_endpoint("t1", 8080, r.protocol)).has_value());
    collect();
    ASSERT_EQ(sent.size(), 1u);
    const auto* status = sent[0].get_if<proto::endpoint_status>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status, "online");
    EXPECT_EQ(status->guid, "t1");
    ASSERT_EQ(events.size(), 1u);
    const auto* forwarded = events[0].get_if<proto::endpoint_ack>();
    ASSERT_NE(forwarded, nullptr);
    EXPECT_EQ(forwarded->status, "online");
    EXPECT_EQ(forwarded->client->local_proto, r.protocol) << "the number passes unchanged";
    EXPECT_TRUE(state.endpoints->empty());
    EXPECT_EQ(plugin->setup_calls, 0);
  }
}

TEST_F(EndpointStartTest, RejectedAndErrorAcknowledgements) {
  use({});
  log::capture_guard logs;
  ASSERT_TRUE(ack(plugin_endpoint("a.b", 1)).has_value());
  ASSERT_TRUE(ack(plugin_endpoint("", 1)).has_value());
  EXPECT_TRUE(events.empty()) << "an unsafe guid never reaches the dispatcher";
  EXPECT_TRUE(has_line(logs.sink(), log::level::warn, R"(Rejecting EndpointAck with unsafe guid: "a.b")"));
  EXPECT_TRUE(has_line(logs.sink(), log::level::warn, R"(Rejecting EndpointAck with unsafe guid: "")"));

  auto with_error = plugin_endpoint("e1", 1);
  with_error.error = "port in use";
  ASSERT_TRUE(ack(with_error).has_value());
  auto bare = plugin_endpoint("e2", 1);
  bare.client.reset();
  ASSERT_TRUE(ack(bare).has_value());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].get_if<proto::endpoint_ack>(), proto::endpoint_ack{with_error});
  EXPECT_EQ(*events[1].get_if<proto::endpoint_ack>(), proto::endpoint_ack{bare});
  collect();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(state.endpoints->empty());
  EXPECT_EQ(plugin->setup_calls, 0);
}

TEST_F(EndpointStartTest, ClosedEventQueueFailsTheSession) {
  use({});
  events_rx.close();
  auto out = ack(plugin_endpoint("c1", 1, proto::protocol::tcp));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Can't send EndpointAck event");
}

TEST_F(EndpointStartTest, TheSameConfigurationStartsOneRunner) {
  use({test_plugin_spec::setup_mode::block});
  log::capture_guard logs;
  ASSERT_TRUE(ack(plugin_endpoint("d1", 1)).has_value());
  ASSERT_TRUE(run_until([&] { return plugin->setup_calls == 1; }));
  auto first = state.endpoints->find("d1");
  ASSERT_TRUE(ack(plugin_endpoint("d1", 1)).has_value());
  drain();
  EXPECT_EQ(plugin->setup_calls, 1);
  EXPECT_EQ(state.endpoints->find("d1"), first);
  EXPECT_TRUE(has_line(logs.sink(), log::level::debug,
                       "Endpoint d1 already running with the same config, ignoring duplicate start"));
  ASSERT_EQ(events.size(), 2u) << "both acknowledgements are forwarded";
  EXPECT_EQ(events[1].get_if<proto::endpoint_ack>()->status, "pending") << "the server's status is kept";
  // Removing the record stops the runner.
  EXPECT_EQ(plugin->setup_ends, 0);
  std::weak_ptr<endpoint_handle> watch = first;
  state.endpoints->erase("d1");
  first.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(run_until([&] { return plugin->setup_ends == 1; }));
}

TEST_F(EndpointStartTest, AFailedRunnerIsStartedAgain) {
  use({test_plugin_spec::setup_mode::fail});
  ASSERT_TRUE(ack(plugin_endpoint("f1", 1)).has_value());
  const auto first = state.endpoints->find("f1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(run_until([&] { return first->runner.done(); }));
  ASSERT_TRUE(ack(plugin_endpoint("f1", 1)).has_value());
  ASSERT_TRUE(run_until([&] { return plugin->setup_calls == 2; }));
  EXPECT_NE(state.endpoints->find("f1"), first);
}

TEST_F(EndpointStartTest, AChangedConfigurationReplacesTheRunningServer) {
  held_port held;
  use({test_plugin_spec::setup_mode::ok, "sleep", {"100"}, held.port()});
  log::capture_guard logs;
  ASSERT_TRUE(ack(plugin_endpoint("r1", 1)).has_value());
  std::weak_ptr<endpoint_handle> first = state.endpoints->find("r1");
  ASSERT_TRUE(run_until([&] { return local_server_port(*first.lock()).has_value(); }));
  EXPECT_EQ(local_server_port(*first.lock()), held.port());
  ASSERT_TRUE(run_until([&] { return first.lock()->runner.done(); }));
  ASSERT_EQ(test::child_pids().size(), 1u);
  const int first_pid = test::child_pids()[0];

  // The same configuration once its server is up: nothing new.
  ASSERT_TRUE(ack(plugin_endpoint("r1", 1)).has_value());
  EXPECT_EQ(state.endpoints->find("r1"), first.lock());
  EXPECT_EQ(plugin->setup_calls, 1);

  ASSERT_TRUE(ack(plugin_endpoint("r1", 2)).has_value());
  EXPECT_TRUE(first.expired());
  std::weak_ptr<endpoint_handle> second = state.endpoints->find("r1");
  ASSERT_TRUE(run_until([&] { return local_server_port(*second.lock()).has_value(); }));
  ASSERT_TRUE(run_until([&] { return test::process_state(first_pid) == 0; })) << "old server not stopped";
  EXPECT_EQ(test::child_pids().size(), 1u);
  EXPECT_TRUE(has_line(logs.sink(), log::level::info, R"(Drop subprocess: sleep ["100"])"));

  // Removing the record (EndpointStopAck, Break) stops the server.
  state.endpoints->erase("r1");
  EXPECT_TRUE(run_until([] { return test::child_pids().empty(); }));
  EXPECT_TRUE(run_until([&] {
    std::size_t offline = 0;
    for (const auto& w : sent_words()) offline += w == "status:offline";
    return offline == 2;
  }));
}

}  // namespace
}  // namespace qvx::client
