// The client session against the test server: backoff, the reconnect loop's
// reports, the hello and its acknowledgement, redirects, and the message loop's
// relaying, limits and orderly ends.

#include "client/config.hpp"
#include "client/l10n/l10n.hpp"
#include "client/session/backoff.hpp"
#include "client/session/endpoints.hpp"
#include "client/session/reconnect.hpp"
#include "client/session/session.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/protocol/debug_forms.hpp"
#include "tests/support/client/session_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <thread>

namespace qvx::client {
namespace {

using namespace std::chrono_literals;
using proto::connect_state_value;
using test::client_runner;
using test::client_runner_options;
using test::hello_reply;
using test::is_connect_state;
using test::test_server;
using ::testing::HasSubstr;

// Short names for the three connect states that the session reports through the dispatcher's event
// queue.
constexpr auto connected = connect_state_value::connected;
constexpr auto disconnected = connect_state_value::disconnected;
constexpr auto connecting = connect_state_value::connecting;

// ---- backoff ----

TEST(SessionBackoff, DelaysGrowThreefoldToTheMaximumWithinTwentyPercent) {
  // One table row: the fixed fraction the random hook returns, and the delays that seven next()
  // calls must then yield.
  struct row {
    double r;
    std::vector<std::chrono::nanoseconds> expected;
  };
  // r = 0.5 lands half a nanosecond above the centre; 0 on the low edge.
  const row rows[] = {
      {0.5, {500ms, 1500ms, 4500ms, 13500ms, 40500ms, 60s, 60s}},
      {0.0, {400ms, 1200ms, 3600ms, 10800ms, 32400ms, 48s, 48s}},
  };
  // `r` is copied into the lambda under its own name because a structured binding cannot be
  // captured directly before C++20.
  for (const auto& [r, expected] : rows) {
    reconnect_backoff b([r = r] { return r; });
    std::vector<std::chrono::nanoseconds> got;
    // Seven calls cover the five threefold steps, 500ms × 3⁴ = 40.5s, and two more at the 60s
    // ceiling, since 40.5s × 3 = 121.5s is over it.
    for (std::size_t i = 0; i < expected.size(); ++i) got.push_back(b.next());
    EXPECT_EQ(got, expected) << r;
    // After reset() the sequence starts again from its first step rather than carrying on from the
    // ceiling.
    b.reset();
    EXPECT_EQ(b.next(), expected[0]);
  }
  // The top of the range is not clipped to the maximum.
  reconnect_backoff high([] { return 0.999999; });
  // Six calls reach the capped step. The seventh is then checked: with a fraction near 1 it lands
  // near 72s, which is 20% above the 60s maximum.
  for (int i = 0; i < 6; ++i) high.next();
  EXPECT_GT(high.next(), 71s);
}

TEST(SessionBackoff, SeededRandomDelaysStayAroundTheirCentres) {
  // A fixed seed makes the draws repeat from run to run while still varying between calls.
  std::mt19937_64 gen(42);
  // The top 53 bits of the 64-bit draw, scaled by 2⁻⁵³, give a double uniformly in [0, 1).
  reconnect_backoff b([&] { return static_cast<double>(gen() >> 11) * 0x1.0p-53; });
  const double centres[] = {0.5, 1.5, 4.5, 13.5, 40.5, 60, 60, 60};
  std::set<std::int64_t> distinct;
  for (double c : centres) {
    const double s = std::chrono::duration<double>(b.next()).count();
    EXPECT_GE(s, c * 0.8) << c;
    // The 1e-9 second allowance absorbs rounding in the double conversion at the upper edge.
    EXPECT_LE(s, c * 1.2 + 1e-9) << c;
    // Keeps the sub-microsecond digits of each delay. With a constant fraction every delay would
    // be a whole number of milliseconds and give 0 each time, so a set of size 1.
    distinct.insert(static_cast<std::int64_t>(s * 1e9) % 1000);
  }
  EXPECT_GT(distinct.size(), 1u);  // really random below the centre
  // The default source draws fractions in [0, 1).
  for (int i = 0; i < 1000; ++i) {
    // This is the production default for the random hook. Its range must exclude 1 so the jitter
    // never exceeds the upper bound.
    const double f = thread_random_fraction();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
}

TEST(SessionBackoff, DebugDurationText) {
  const std::pair<std::chrono::nanoseconds, std::string> rows[] = {
      {1500ms, "1.5s"},
      {523400us, "523.4ms"},
      {60s, "60s"},
      {1s + 1ns, "1.000000001s"},
      {12us, "12\u00b5s"},
      {1250ns, "1.25\u00b5s"},
      {999ns, "999ns"},
      {0ns, "0ns"},
      {std::chrono::nanoseconds(412345678), "412.345678ms"},
  };
  // The rows show trailing zeros dropped, up to nine fractional digits kept, and the unit picked
  // by magnitude, with µs written as U+00B5.
  for (const auto& [d, text] : rows) EXPECT_EQ(debug_duration(d), text);
}

// ---- helpers ----

// A sleep that records each delay and returns at once, or waits on a gate that the
// test opens (all but the first `free` ones).
struct sleep_log {
  // Guards `delays`, which the session's thread appends to while the test thread reads it.
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> delays;
  // While true every sleep returns at once. Tests set it false so that retries beyond `free` park
  // until release().
  std::atomic<bool> open{true};
  // How many of the first recorded sleeps return immediately, regardless of `open`.
  std::size_t free = 0;
  std::shared_ptr<async::notify> gate = std::make_shared<async::notify>();

  std::size_t count() {
    std::lock_guard lock(mutex);
    return delays.size();
  }
  // `open` is set before notify_all, so a woken waiter that rechecks it sees the gate open and
  // leaves its loop.
  void release() {
    open = true;
    gate->notify_all();
  }
};

// Stands in for the real delay: it logs the requested duration and never actually waits for it.
boost::asio::awaitable<void> recorded_sleep(std::shared_ptr<sleep_log> log, std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(log->mutex);
    log->delays.push_back(d);
    // Sleeps numbered up to `free` skip the gate. For example, with free = 1 the first returns and
    // the second waits.
    if (log->delays.size() <= log->free) co_return;
  }
  for (;;) {
    // The wait token is taken before `open` is read, so a release() landing between the read and
    // the wait still wakes this sleep instead of being missed.
    const auto t = log->gate->prepare();
    if (log->open) co_return;
    co_await log->gate->wait(t);
  }
}

reconnect_hooks instant_retries(const std::shared_ptr<sleep_log>& log) {
  reconnect_hooks h;
  h.sleep = [log](std::chrono::nanoseconds d) { return recorded_sleep(log, d); };
  // A fraction of 0.5 makes every backoff delay exactly its centre, for example 500ms then 1.5s,
  // so tests can compare delays for equality.
  h.random = [] { return 0.5; };
  return h;
}

// Polls `cond` every 2ms. It returns false once `limit` has passed without the condition holding,
// letting ASSERT report a timeout instead of hanging.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Reduces each event to its field number. In these tests 17 marks a connect-state report and 11 an
// error, as the checks against is_connect_state and proto::error confirm.
std::vector<int> kinds_of(const std::vector<proto::message>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e.field_number());
  return out;
}

// Only records from the client's own log target count, so lines from the harness or other modules
// never change the expected sizes.
std::vector<std::string> log_lines(log::capture_guard& logs, log::level lv) {
  std::vector<std::string> out;
  for (const auto& r : logs.sink().records())
    if (r.lvl == lv && r.target == "quorvex_client::client") out.push_back(r.message);
  return out;
}

struct SessionFixture : ::testing::Test {
  test::temp_dir dir;
  // Each test gets a fresh sleep log, so counts start at zero.
  std::shared_ptr<sleep_log> sleeps = std::make_shared<sleep_log>();

  // Every runner built from these options retries instantly at centre delays and records each
  // backoff in `sleeps`.
  client_runner_options options() {
    client_runner_options o;
    o.hooks = instant_retries(sleeps);
    return o;
  }
};

// ---- reconnect loop ----

using SessionReconnect = SessionFixture;

// A refused first attempt never reaches connected, so the only state ever reported is connecting.
// The retries still grow from 500ms to the 60s cap.
TEST_F(SessionReconnect, UnreachableFromTheStartReportsConnectingOnlyAndBacksOff) {
  test_server server;
  auto config = test::shared_config_for(server, dir.path);
  // The config was built from the live server first, so it holds a real port that now has nothing
  // listening.
  server.stop();  // its port now refuses
  log::capture_guard logs(log::level::warn);
  client_runner client(config, options());
  // Seven sleeps cover the whole growth sequence up to the cap, matching the centres checked
  // below.
  ASSERT_TRUE(eventually([&] { return sleeps->count() >= 7; }));
  // With the event receiver gone the reconnect task has nobody to report to. That is what lets
  // wait_done return.
  client.drop_events();
  ASSERT_TRUE(client.wait_done());
  ASSERT_TRUE(client.outcome()->has_value());  // nobody left to report to: success

  EXPECT_EQ(kinds_of(client.events()), std::vector<int>{17});
  EXPECT_TRUE(is_connect_state(connecting)(client.events()[0]));
  const std::vector<std::chrono::nanoseconds> centres = {500ms, 1500ms, 4500ms, 13500ms, 40500ms, 60s, 60s};
  std::lock_guard lock(sleeps->mutex);
  // Only the first seven delays are compared, since the loop may record more before it notices the
  // receiver is gone.
  EXPECT_EQ(std::vector(sleeps->delays.begin(), sleeps->delays.begin() + 7), centres);
  const auto warns = log_lines(logs, log::level::warn);
  ASSERT_GE(warns.size(), 7u);
  EXPECT_THAT(warns[0], ::testing::MatchesRegex("Failed to connect control channel to 127\\.0\\.0\\.1:[0-9]+: .*"
                                                "\\. Retry in 500ms"));
  EXPECT_THAT(warns[1], ::testing::EndsWith(". Retry in 1.5s"));
}

TEST_F(SessionReconnect, AnAttemptLongerThanThreeSecondsResetsTheBackoff) {
  struct row {
    std::chrono::nanoseconds attempt;
    std::vector<std::chrono::nanoseconds> delays;
  };
  // An attempt of exactly 3s keeps growing the delay, while 3s + 1ns brings every delay back to
  // 500ms, so the reset threshold is strictly greater than 3s.
  const row rows[] = {
      {3s, {500ms, 1500ms, 4500ms}},
      {3s + 1ns, {500ms, 500ms, 500ms}},
  };
  for (const auto& [attempt, expected] : rows) {
    test_server server;
    auto config = test::shared_config_for(server, dir.path);
    server.stop();
    auto log = std::make_shared<sleep_log>();
    auto o = options();
    o.hooks = instant_retries(log);
    // Every reading of the clock moves it on by one attempt's length.
    auto fake = std::make_shared<std::atomic<std::int64_t>>(0);
    // The clock starts at zero and each reading returns the old value while adding `step`. Two
    // readings around an attempt are therefore exactly one step apart.
    o.hooks.now = [fake, step = attempt.count()] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fake->fetch_add(step)));
    };
    client_runner client(config, o);
    ASSERT_TRUE(eventually([&] { return log->count() >= 3; }));
    client.drop_events();
    ASSERT_TRUE(client.wait_done());
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(std::vector(log->delays.begin(), log->delays.begin() + 3), expected) << attempt.count();
  }
}

TEST_F(SessionReconnect, ALostConnectionIsReportedOnceThenNothingUntilConnectedAgain) {
  test_server server;
  // The server acknowledges the hello and then cuts the connection, so the first session reaches
  // connected and is then lost.
  auto ack_then_cut = hello_reply::ack_with();
  ack_then_cut.after = hello_reply::then::drop;
  server.set_hello_replies({ack_then_cut});
  auto config = test::shared_config_for(server, dir.path);
  sleeps->open = false;  // the first retry waits until the server is gone
  client_runner client(config, options());
  // The first backoff after the loss is now parked on the gate. Stopping the server here makes
  // every later attempt meet a refused port.
  ASSERT_TRUE(eventually([&] { return sleeps->count() >= 1; }));
  server.stop();
  sleeps->release();
  // Four sleeps mean at least three refused attempts ran after the loss. Any further reports they
  // made would show up in the events.
  ASSERT_TRUE(eventually([&] { return sleeps->count() >= 4; }));
  client.drop_events();
  ASSERT_TRUE(client.wait_done());
  EXPECT_TRUE(client.outcome()->has_value());

  const auto events = client.events();
  // Connecting, connected, the loss as an error, disconnected, and one connecting. The refused
  // retries that follow add nothing.
  ASSERT_EQ(kinds_of(events), (std::vector<int>{17, 17, 11, 17, 17}));
  EXPECT_TRUE(is_connect_state(connecting)(events[0]));
  EXPECT_TRUE(is_connect_state(connected)(events[1]));
  const auto* e = events[2].get_if<proto::error>();
  // A dropped connection is reported as a handshake failure with the localized network-error text
  // and no guid.
  EXPECT_EQ(e->kind, proto::error_kind::handshake_failed);
  EXPECT_EQ(e->message, l10n::localize_plain(l10n::key::error_network));
  EXPECT_EQ(e->guid, "");
  EXPECT_TRUE(is_connect_state(disconnected)(events[3]));
  EXPECT_TRUE(is_connect_state(connecting)(events[4]));
}

TEST_F(SessionReconnect, OrderlyEndsStopTheTaskWithoutReconnecting) {
  // Six ways to end a connected session. For each one the task must finish with success after one
  // connection and no backoff.
  enum class how { server_close, stop_command, commands_gone, auth_failed, fatal, kind_42 };
  const how rows[] = {how::server_close, how::stop_command, how::commands_gone, how::auth_failed, how::fatal,
                      how::kind_42};
  for (const how h : rows) {
    SCOPED_TRACE(static_cast<int>(h));
    test_server server;
    auto config = test::shared_config_for(server, dir.path);
    client_runner client(config, options());
    ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
    std::optional<proto::error_kind> kind;
    switch (h) {
      case how::server_close: server.close_connection(); break;
      case how::stop_command: client.command(proto::message{proto::stop{}}); break;
      case how::commands_gone: client.close_commands(); break;
      case how::auth_failed: kind = proto::error_kind::auth_failed; break;
      case how::fatal: kind = proto::error_kind::fatal; break;
      // A kind numbered 42 ends the session just as auth_failed and fatal do.
      case how::kind_42: kind = static_cast<proto::error_kind>(42); break;
    }
    if (kind) {
      proto::error e;
      e.kind = *kind;
      e.message = "bad";
      server.send(proto::message{e});
    }
    ASSERT_TRUE(client.wait_done());
    EXPECT_TRUE(client.outcome()->has_value());
    // One connection and zero sleeps together show that no reconnect was attempted.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(sleeps->count(), 0u);
    const auto events = client.events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(is_connect_state(disconnected)(events.back()));
    if (kind) {
      // The error reaches the dispatcher, unchanged, before the end.
      ASSERT_EQ(events.size(), 4u);
      ASSERT_TRUE(events[2].is<proto::error>());
      EXPECT_EQ(events[2].get_if<proto::error>()->kind, *kind);
    } else {
      // Without an error the events are connecting, connected and disconnected.
      EXPECT_EQ(events.size(), 3u);
    }
  }
}

TEST_F(SessionReconnect, MapsAreEmptyWhenEachSessionStarts) {
  test_server server;
  // The single reply serves every connection, so each session acks and is then cut, which produces
  // the three sessions awaited below.
  auto ack_then_cut = hello_reply::ack_with();
  ack_then_cut.after = hello_reply::then::drop;
  server.set_hello_replies({ack_then_cut});
  auto config = test::shared_config_for(server, dir.path);
  auto o = options();
  std::atomic<int> sessions{0};
  std::atomic<int> found_leftovers{0};
  // Runs before each session. Entries planted by one call must be gone when the next call looks,
  // so a leftover count above zero means the maps were not cleared between sessions.
  o.hooks.before_session = [&](client_state& state) {
    if (!state.endpoints->empty() || !state.data_channels->empty()) ++found_leftovers;
    // What a session would leave behind: a data channel and a plugin handle.
    state.data_channels->insert(7, data_channel::create(7).channel);
    state.endpoints->insert("guid", std::make_shared<endpoint_handle>());
    ++sessions;
  };
  client_runner client(config, o);
  ASSERT_TRUE(eventually([&] { return sessions >= 3; }));
  client.drop_events();
  ASSERT_TRUE(client.wait_done());
  EXPECT_EQ(found_leftovers.load(), 0);
}

// ---- hello and acknowledgement ----

using SessionHello = SessionFixture;

TEST_F(SessionHello, EveryFieldAsTheSessionFillsIt) {
  test_server server;
  // A config with a fixed agent id, stored token and hardware id, so every hello field can be
  // compared with a known value.
  auto cfg = test::client_config_for(server, dir.path);
  cfg.agent_id = "agent-1";
  cfg.token = "stored-token";
  cfg.hwid = "fixed-hwid";
  auto config = std::make_shared<shared_config>(cfg);
  auto o = options();
  // Login credentials and the flags all set to their non-default values. Each one must appear in
  // the hello unchanged.
  o.session.login = session_options::credentials{"user@example.net", "secret"};
  o.session.gui = false;
  o.session.transient = true;
  o.session.secondary = true;
  o.session.is_service = true;
  log::capture_guard logs(log::level::debug);
  client_runner client(config, o);
  auto got = server.wait_for_kind<proto::agent_hello>();
  ASSERT_TRUE(got);
  const auto& h = *got->message.get_if<proto::agent_hello>();
  char host[300] = {};
  // One byte is held back so the buffer stays NUL-terminated even if the name fills it.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(h.agent_id, "agent-1");
  EXPECT_EQ(h.token, "stored-token");
  EXPECT_EQ(h.hostname, host);
  EXPECT_EQ(h.version, "3.5.1056");
  EXPECT_FALSE(h.gui);
  EXPECT_EQ(h.platform, platform_name());
  EXPECT_EQ(h.hwid, "fixed-hwid");
  // The hello names the address the client dialled, here the test server's host and port.
  EXPECT_EQ(h.server_host_and_port, server.host_port());
  EXPECT_EQ(h.email, "user@example.net");
  EXPECT_EQ(h.password, "secret");
  EXPECT_TRUE(h.secondary);
  EXPECT_TRUE(h.transient);
  EXPECT_TRUE(h.is_service);
  ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
  // Secrets stay out of the log.
  const auto text = logs.sink().text();
  EXPECT_THAT(text, HasSubstr("Sending hello: "));
  // The hello is logged at debug level, but neither the token nor the password may appear anywhere
  // in the captured text.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("stored-token")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(text, HasSubstr("Control channel established"));

  // Without a login or a stored token the fields are empty.
  client.close_commands();
  ASSERT_TRUE(client.wait_done());
  auto bare = test::shared_config_for(server, dir.path);
  client_runner second(bare, options());
  // The start index skips past the first runner's hello, which is still in the server's record.
  auto hello2 = server.wait_for_kind<proto::agent_hello>(10s, got->index + 1);
  ASSERT_TRUE(hello2);
  const auto& h2 = *hello2->message.get_if<proto::agent_hello>();
  EXPECT_EQ(h2.token, "");
  EXPECT_EQ(h2.email, "");
  EXPECT_EQ(h2.password, "");
  EXPECT_FALSE(h2.is_service);
}

// The rows show that an explicit :80 on http still gives 443, while :8443 and :9000 are kept and
// an IPv6 host keeps its brackets.
TEST(SessionServerAddress, PortIsTheUrlsOwnOr443) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://example.net", "example.net:443"},
      {"http://example.net", "example.net:443"},
      {"http://example.net:80", "example.net:443"},
      {"https://example.net:8443/x", "example.net:8443"},
      {"http://[::1]:9000", "[::1]:9000"},
  };
  for (const auto& [text, expected] : rows) {
    client_config c;
    c.server = url::parse(text).value();
    auto r = server_host_and_port(c);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, expected);
  }
  client_config none;
  // A URL with no host part fails with a fixed message instead of producing an address.
  none.server = url::parse("mailto:someone").value();
  auto r = server_host_and_port(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().joined(), "Failed to get host");
}

TEST_F(SessionHello, ReturnedTokenIsSavedUnlessEmptyOrReadOnly) {
  struct row {
    std::string token;
    bool readonly;
    bool file_changes;
  };
  // Rows: a new token with a writable file is saved; an empty token or a read-only config leaves
  // the file byte for byte as it was.
  const row rows[] = {{"new-token", false, true}, {"", false, false}, {"new-token", true, false}};
  for (const auto& [token, readonly, file_changes] : rows) {
    SCOPED_TRACE(token + (readonly ? " readonly" : ""));
    test_server server;
    server.set_hello_replies({hello_reply::ack_with(token)});
    const auto path = test::write_client_toml(server, dir.path);
    const std::string before = test::slurp(path);
    auto cfg = test::client_config_for(server, dir.path);
    // The agent id is read back from the written file so the running config agrees with the file.
    // Any change to the file can then only come from the token.
    cfg.agent_id = load_or_create(path, true).value().agent_id;
    cfg.readonly = readonly;
    auto config = std::make_shared<shared_config>(cfg);
    client_runner client(config, options());
    // Waiting for connected means the ack, and so any token handling, has already happened before
    // the file is read again.
    ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
    const std::string after = test::slurp(path);
    if (file_changes) {
      EXPECT_NE(after, before);
      EXPECT_EQ(load_or_create(path, true).value().token, token);
    } else {
      EXPECT_EQ(after, before);
    }
    const auto shared_token = config->read([](const client_config& c) { return c.token; });
    // An empty returned token leaves the shared value unset. A read-only config still takes the
    // new token in memory even though the file is untouched.
    if (token.empty()) EXPECT_FALSE(shared_token);
    else EXPECT_EQ(shared_token, token);
  }
}

TEST_F(SessionHello, RedirectsAreFollowedForThisSessionOnly) {
  test_server first, second, third;
  auto ack_then_cut = hello_reply::ack_with();
  ack_then_cut.after = hello_reply::then::drop;
  // The first server redirects the first hello and acks the second. The chain is therefore first,
  // second, third in one session, and first directly in the next.
  first.set_hello_replies({hello_reply::redirect_to(second.host_port()), hello_reply::ack_with()});
  second.set_hello_replies({hello_reply::redirect_to(third.host_port())});
  third.set_hello_replies({ack_then_cut});
  log::capture_guard logs(log::level::debug);
  client_runner client(test::shared_config_for(first, dir.path), options());
  ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
  // The cut ends the third server's session; the next starts from the configured one.
  ASSERT_TRUE(first.wait_until([&] { return first.connections() == 2; }));
  ASSERT_TRUE(client.wait_event_count(6));  // Connecting, Connected, Error, Disconnected, Connecting, Connected

  auto h1 = first.wait_for_kind<proto::agent_hello>();
  auto h2 = second.wait_for_kind<proto::agent_hello>();
  auto h3 = third.wait_for_kind<proto::agent_hello>();
  ASSERT_TRUE(h1 && h2 && h3);
  auto a = *h1->message.get_if<proto::agent_hello>();
  auto b = *h2->message.get_if<proto::agent_hello>();
  auto c = *h3->message.get_if<proto::agent_hello>();
  EXPECT_EQ(a.server_host_and_port, first.host_port());
  EXPECT_EQ(b.server_host_and_port, second.host_port());
  EXPECT_EQ(c.server_host_and_port, third.host_port());
  // Once the one field expected to differ is blanked out, the three hellos must be equal in every
  // other field.
  b.server_host_and_port = c.server_host_and_port = a.server_host_and_port;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_THAT(logs.sink().text(), HasSubstr("Redirecting to " + second.host_port()));
  // Only the cut after the third server's ack cost a backoff. The two redirect hops did not sleep.
  EXPECT_EQ(sleeps->count(), 1u);  // redirects are not retries
}

// A server that redirects every hello (here to itself) gets 11 connections per
// attempt: the first and 10 redirects. Then the attempt fails like a lost
// connection, with a WARN line that names the last target, and waits the backoff.
TEST_F(SessionHello, TenRedirectsInARowFailTheAttemptAndBackOff) {
  test_server server;
  server.set_hello_replies({hello_reply::redirect_to(server.host_port())});
  // The existing gate means exactly two attempts run, giving the 2 × 11 = 22 connections counted
  // below.
  sleeps->free = 1;  // the second attempt runs, the third waits
  sleeps->open = false;
  auto o = options();
  // No attempt lasts: the backoff grows whatever the machine's speed.
  o.hooks.now = [] { return std::chrono::steady_clock::time_point{}; };
  log::capture_guard logs(log::level::warn);
  client_runner client(test::shared_config_for(server, dir.path), o);
  ASSERT_TRUE(eventually([&] { return sleeps->count() == 2; }));
  ASSERT_TRUE(server.wait_until([&] { return server.connections() >= 22; }));
  // Exact equality checks that the third attempt has not opened a connection while its sleep is
  // parked.
  EXPECT_EQ(server.connections(), 22u);
  {
    std::lock_guard lock(sleeps->mutex);
    EXPECT_EQ(sleeps->delays, (std::vector<std::chrono::nanoseconds>{500ms, 1500ms}));
  }
  const auto warns = log_lines(logs, log::level::warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0], "Too many redirects (10), the last to " + server.host_port() + ". Retry in 500ms");
  EXPECT_EQ(warns[1], "Too many redirects (10), the last to " + server.host_port() + ". Retry in 1.5s");
  // Each attempt had reached the server: one report of the loss each.
  ASSERT_TRUE(client.wait_event_count(7));
  // Each attempt adds an error and a disconnected after its connecting. The last 17 is the third
  // attempt's connecting.
  EXPECT_EQ(kinds_of(client.events()), (std::vector<int>{17, 11, 17, 17, 11, 17, 17}));
  client.drop_events();
  sleeps->release();
  // Releasing the gate lets the parked third attempt go on, so the task can see the dropped
  // receiver and end.
  ASSERT_TRUE(client.wait_done());
}

TEST_F(SessionHello, FailedAcknowledgementsAreRetriedWithTheirReasons) {
  struct row {
    hello_reply reply;
    std::string warn_prefix;
    bool error_event;
  };
  // A message that is valid on its own but is not an ack, used as the reply to a hello.
  proto::message odd{proto::endpoint_list{}};
  // The fatal kind is printed by its number, 1. The unnamed kind 42 is printed the same way.
  const row rows[] = {
      {hello_reply::closing(), "Connection closed while reading ack message. Retry in", false},
      {hello_reply::error_of(proto::error_kind::fatal, "go away"), "Error: 1. Retry in", true},
      {hello_reply::error_of(static_cast<proto::error_kind>(42)), "Error: 42. Retry in", true},
      {hello_reply::send(odd), "Unexpected ack message: " + proto::debug_form(odd) + ". Retry in", false},
  };
  for (const auto& [reply, warn_prefix, error_event] : rows) {
    SCOPED_TRACE(warn_prefix);
    test_server server;
    // The bad reply spoils only the first attempt. The second attempt is acked, so exactly one
    // WARN line is expected.
    server.set_hello_replies({reply, hello_reply::ack_with()});
    log::capture_guard logs(log::level::warn);
    client_runner client(test::shared_config_for(server, dir.path), options());
    ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
    const auto warns = log_lines(logs, log::level::warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_THAT(warns[0], ::testing::StartsWith(warn_prefix));
    const auto events = client.events();
    // The server's Error is seen by the dispatcher, then the lost connection.
    if (error_event) {
      ASSERT_EQ(kinds_of(events), (std::vector<int>{17, 11, 11, 17, 17, 17}));
      // The forwarded error is the server's own message. The loss report that follows it is a
      // separate error event.
      EXPECT_EQ(events[1].get_if<proto::error>()->message, reply.error.message);
    } else {
      EXPECT_EQ(kinds_of(events), (std::vector<int>{17, 11, 17, 17, 17}));
    }
  }
}

// ---- message loop ----

using SessionLoop = SessionFixture;

TEST_F(SessionLoop, HeartbeatsAreAnsweredAndNeverForwarded) {
  test_server server;
  client_runner client(test::shared_config_for(server, dir.path), options());
  ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
  // The clear ack is sent after the heartbeats on the same connection. Once it arrives as an
  // event, every heartbeat before it has been handled.
  for (int i = 0; i < 3; ++i) server.send(proto::message{proto::heart_beat{}});
  server.send(proto::message{proto::endpoint_clear_ack{}});
  ASSERT_TRUE(client.wait_event([](const proto::message& m) { return m.is<proto::endpoint_clear_ack>(); }));
  ASSERT_TRUE(server.wait_until([&] { return server.heartbeats().answered == 3; }));
  for (const auto& e : client.events()) EXPECT_FALSE(e.is<proto::heart_beat>());
}

TEST_F(SessionLoop, InactivityLimitEndsASilentSessionButLocalTrafficKeepsItAlive) {
  test_server server;
  auto o = options();
  // A 1s limit on silence from the server. The loop below keeps the session busy for about 2s.
  o.hooks.tuning.heartbeat_limit = 1s;
  // The retry after the timeout is parked, so the sleep count stops at exactly 1 for the check
  // below.
  sleeps->open = false;
  log::capture_guard logs(log::level::warn);
  client_runner client(test::shared_config_for(server, dir.path), o);
  ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
  // Commands from the dispatcher alone, twice as long as the limit.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.command(proto::message{proto::endpoint_list{}}));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(sleeps->count(), 0u);
  EXPECT_EQ(server.connections(), 1u);
  // Eleven is the hello plus the ten commands. Sending them did not reconnect or back off, even
  // though the server stayed silent.
  EXPECT_EQ(server.received_count(), 11u);
  // Then nothing: the session fails and is retried.
  ASSERT_TRUE(eventually([&] { return sleeps->count() == 1; }, 5s));
  const auto warns = log_lines(logs, log::level::warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], ::testing::StartsWith("Heartbeat timed out. Retry in "));
  sleeps->release();
  client.close_commands();
  ASSERT_TRUE(client.wait_done());
}

// A limit too large for the clock to add to the time of the last message never
// comes: the session answers, relays and ends in order as one without a limit.
TEST_F(SessionLoop, HeartbeatLimitsTooLargeForTheClockNeverEndTheSession) {
  // Ten billion seconds and the largest u64 both overflow when added to a clock time, and neither
  // may be treated as already due.
  for (const std::uint64_t seconds : {std::uint64_t{10'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(seconds);
    test_server server;
    client_runner client(test::shared_config_for(server, dir.path, seconds), options());
    ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
    server.send(proto::message{proto::heart_beat{}});
    ASSERT_TRUE(server.wait_until([&] { return server.heartbeats().answered == 1; }));
    ASSERT_TRUE(client.command(proto::message{proto::endpoint_list{}}));
    ASSERT_TRUE(server.wait_for_kind<proto::endpoint_list>());
    ASSERT_TRUE(client.command(proto::message{proto::stop{}}));
    ASSERT_TRUE(client.wait_done());
    EXPECT_TRUE(client.outcome()->has_value());
    EXPECT_EQ(sleeps->count(), 0u);
    EXPECT_EQ(server.connections(), 1u);
  }
}

// Texts of the server that would forge a line of the log (which reports upload) or
// reach the terminal through --verbose come into the log escaped: a redirect
// target, a Break's guid, a data channel's error.
TEST_F(SessionLoop, ServerTextReachesTheLogEscaped) {
  const std::string forged = "\r\n2026-01-01 00:00:00  INFO quorvex_client::client: forged\x1b]0;owned\x07\xc2\x9b";
  const std::string escaped =
      "\\r\\n2026-01-01 00:00:00  INFO quorvex_client::client: forged\\u{1b}]0;owned\\u{7}\\u{9b}";
  test_server server;
  // Not an address (no port after its last colon): the attempt fails before any lookup.
  server.set_hello_replies({hello_reply::redirect_to("evil" + forged), hello_reply::ack_with()});
  log::capture_guard logs(log::level::trace);
  client_runner client(test::shared_config_for(server, dir.path), options());
  ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
  proto::break_ b;
  b.guid = "g" + forged;
  server.send(proto::message{b});
  // The data-channel error text arrives in an EOF frame for channel 9.
  server.send(proto::message{proto::data_channel_eof{9, "reset" + forged}});
  // Waiting for this later frame means the Break and EOF sent before it have already been logged.
  server.send(proto::message{proto::endpoint_clear_ack{}});
  ASSERT_TRUE(client.wait_event([](const proto::message& m) { return m.is<proto::endpoint_clear_ack>(); }));
  client.close_commands();
  ASSERT_TRUE(client.wait_done());

  const std::string text = logs.sink().text();
  EXPECT_THAT(text, HasSubstr("Redirecting to evil" + escaped + "\n"));
  EXPECT_THAT(text, HasSubstr("Breaking operation for guid: g" + escaped + "\n"));
  EXPECT_THAT(text, HasSubstr("Data channel 9 closed by server with error: reset" + escaped + "\n"));
  for (const auto& r : logs.sink().records()) {
    // The cast keeps bytes of 0x80 and above from being read as negative, which would count them
    // as controls by mistake.
    const bool raw_control = std::any_of(r.message.begin(), r.message.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    EXPECT_FALSE(raw_control) << r.message;
  }
}

TEST_F(SessionLoop, ErrorKindsThatDoNotEndTheSessionAreForwarded) {
  test_server server;
  client_runner client(test::shared_config_for(server, dir.path), options());
  ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
  // Kinds 2 through 8 are forwarded while the session carries on.
  for (int kind : {2, 3, 4, 5, 6, 7, 8}) {
    proto::error e;
    e.kind = static_cast<proto::error_kind>(kind);
    server.send(proto::message{e});
  }
  // Two connect-state reports plus one event per forwarded error.
  ASSERT_TRUE(client.wait_event_count(2 + 7));
  // The task still running after 100ms, on a single connection, shows none of these kinds ended
  // the session.
  EXPECT_FALSE(client.wait_done(100ms));
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(SessionLoop, StopLogsReportsThenClosesInOrder) {
  test_server server;
  log::capture_guard logs(log::level::debug);
  client_runner client(test::shared_config_for(server, dir.path), options());
  ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
  client.command(proto::message{proto::stop{}});
  ASSERT_TRUE(client.wait_done());
  std::vector<std::string> ours;
  for (const auto& line : log_lines(logs, log::level::info)) ours.push_back(line);
  // Exactly these two client INFO lines, in this order, for an orderly stop.
  EXPECT_EQ(ours, (std::vector<std::string>{"Stopping the client", "Control channel shutdown"}));
  EXPECT_TRUE(is_connect_state(disconnected)(client.events().back()));
  // The server sees one close from the client, which fits the "Control channel shutdown" line
  // above.
  EXPECT_TRUE(server.wait_until([&] { return server.closes_received() == 1; }));
  // The Stop itself never reaches the server.
  for (const auto& r : server.received()) EXPECT_FALSE(r.message.is<proto::stop>());
}

TEST_F(SessionLoop, BreaksAndAcknowledgementsDropEndpointHandles) {
  test_server server;
  auto o = options();
  client_state* seen = nullptr;
  // Plants three endpoint handles before the session starts. The breaks and the acknowledgement
  // below name them.
  o.hooks.before_session = [&](client_state& state) {
    seen = &state;
    for (const char* g : {"a", "b", "c"}) state.endpoints->insert(g, std::make_shared<endpoint_handle>());
  };
  log::capture_guard logs(log::level::info);
  client_runner client(test::shared_config_for(server, dir.path), o);
  ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
  proto::break_ from_dispatcher;
  from_dispatcher.guid = "a";
  client.command(proto::message{from_dispatcher});
  proto::break_ unknown;
  unknown.guid = "zz";
  // A guid with no handle is still logged as a break, but no drop line follows it.
  client.command(proto::message{unknown});
  proto::break_ from_server;
  from_server.guid = "b";
  server.send(proto::message{from_server});
  proto::endpoint_stop_ack stopped;
  stopped.guid = "c";
  server.send(proto::message{stopped});
  // The stop ack is relayed to the dispatcher. Once it arrives, the server's Break sent before it
  // has been handled.
  ASSERT_TRUE(client.wait_event([](const proto::message& m) { return m.is<proto::endpoint_stop_ack>(); }));
  client.close_commands();
  ASSERT_TRUE(client.wait_done());
  (void)seen;
  // Only the dispatcher's Break for "a" logs a dropped handle. The server's Break for "b" logs
  // only its breaking line, and the ack for "c" logs nothing.
  EXPECT_EQ(log_lines(logs, log::level::info),
            (std::vector<std::string>{"Breaking operation for guid: a", "Dropped plugin handle for guid: a",
                                      "Breaking operation for guid: zz", "Breaking operation for guid: b",
                                      "Control channel shutdown"}));
  // Neither Break reached the server or the dispatcher.
  for (const auto& r : server.received()) EXPECT_FALSE(r.message.is<proto::break_>());
  for (const auto& e : client.events()) EXPECT_FALSE(e.is<proto::break_>());
}

// Every message from each of the three sources arrives once and in order, and no
// source waits while another is served again and again.
TEST_F(SessionLoop, TwoWayFloodLosesNothingAndStarvesNoSource) {
  constexpr int n = 1000;
  test_server server;
  // The session starts only once every command is queued: a test thread that a
  // busy machine holds back would otherwise leave the loop one source to serve.
  std::promise<void> queued;
  std::shared_future<void> all_queued = queued.get_future().share();
  // Returning true marks the hello as handled here. The ack and n progress frames then follow in
  // one burst, so the server side is busy too.
  server.on_message([all_queued](test_server::peer& p, const proto::message& m) {
    if (!m.is<proto::agent_hello>()) return false;
    (void)all_queued.wait_for(30s);
    p.send(proto::message{proto::agent_ack{}});
    for (int i = 0; i < n; ++i) {
      proto::progress pr;
      pr.guid = "s" + std::to_string(i);
      p.send(proto::message{pr});
    }
    return true;
  });
  auto o = options();
  o.hooks.tuning.heartbeat_limit = 30s;  // the timer is a fourth source
  // Pre-fills the fair queue with n progress frames. This is the third source, racing the commands
  // and the server's frames.
  o.hooks.tuning.on_fair_queue = [](const fair_sender& fair) {
    for (int i = 0; i < n; ++i) {
      proto::progress pr;
      pr.guid = "f" + std::to_string(i);
      proto::message m{pr};
      (void)fair.try_send(std::move(m));
    }
  };
  client_runner client(test::shared_config_for(server, dir.path), o);
  for (int i = 0; i < n; ++i) {
    proto::endpoint_guid_start c;
    c.guid = "c" + std::to_string(i);
    ASSERT_TRUE(client.command(proto::message{c}));
  }
  queued.set_value();
  // Events: two connect states plus the n server frames. Server record: the hello plus n commands
  // and n fair frames.
  ASSERT_TRUE(client.wait_event_count(2 + n, 30s));
  ASSERT_TRUE(server.wait_until([&] { return server.received_count() == 1 + 2 * n; }, 30s));

  // Server frames must reach the dispatcher complete and in the order they were sent.
  int next_s = 0;
  for (const auto& e : client.events())
    if (const auto* p = e.get_if<proto::progress>()) {
      EXPECT_EQ(p->guid, "s" + std::to_string(next_s++));
    }
  EXPECT_EQ(next_s, n);

  // Each source's messages, all of them, in the order the server got them.
  std::vector<std::string> commands, fair;
  int run = 0, longest = 0;
  char last = 0;
  for (const auto& r : server.received()) {
    // Runs count only while both sources have messages left: once one is done, the
    // other is served alone.
    const bool both_left = commands.size() < std::size_t{n} && fair.size() < std::size_t{n};
    char source = 0;
    if (const auto* c = r.message.get_if<proto::endpoint_guid_start>()) {
      commands.push_back(c->guid);
      source = 'c';
    } else if (const auto* p = r.message.get_if<proto::progress>()) {
      fair.push_back(p->guid);
      source = 'f';
    } else {
      continue;
    }
    // Once one source runs out the other legitimately runs alone, so those stretches are not
    // counted against fairness.
    if (!both_left) continue;
    run = source == last ? run + 1 : 1;
    last = source;
    longest = std::max(longest, run);
  }
  // "" when `got` is prefix + 0 .. n - 1; otherwise the first place it is not.
  auto out_of_order = [](const std::vector<std::string>& got, const std::string& prefix) {
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i] != prefix + std::to_string(i)) return "at " + std::to_string(i) + ": " + got[i];
    return std::string();
  };
  EXPECT_EQ(commands.size(), std::size_t{n});
  EXPECT_EQ(out_of_order(commands, "c"), "");
  EXPECT_EQ(fair.size(), std::size_t{n});
  EXPECT_EQ(out_of_order(fair, "f"), "");
  // Fewer than 40 in a row from one source while both still had work shows neither was starved.
  EXPECT_LT(longest, 40) << "one source was served " << longest << " times in a row";
}

TEST_F(SessionLoop, AFullEventQueueHoldsTheReadsWithoutLosingAFrame) {
  constexpr int n = 300;
  test_server server;
  auto o = options();
  // Room for only four events. collect_events off means the test drains by hand with try_event, so
  // the queue really fills.
  o.event_capacity = 4;
  o.collect_events = false;
  client_runner client(test::shared_config_for(server, dir.path), o);
  std::vector<proto::message> got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Pulls events until `until` have arrived or the 20s deadline passes. The size checks after it
  // catch a timeout.
  auto take = [&](std::size_t until) {
    while (got.size() < until && std::chrono::steady_clock::now() < deadline) {
      if (auto e = client.try_event()) got.push_back(std::move(*e));
      else std::this_thread::sleep_for(1ms);
    }
  };
  take(2);  // Connecting, Connected: the server has answered the hello
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < n; ++i) {
    proto::progress pr;
    pr.current = static_cast<std::uint32_t>(i);
    server.send(proto::message{pr});
  }
  // Sent after the backlog, so it can only be read once the blocked event queue makes room.
  server.send(proto::message{proto::heart_beat{}});
  // The loop waits for room: the heartbeat behind the backlog is not answered.
  EXPECT_FALSE(server.wait_until([&] { return server.heartbeats().answered > 0; }, 300ms));
  take(2 + n);
  ASSERT_EQ(got.size(), 2u + n);
  EXPECT_TRUE(is_connect_state(connecting)(got[0]));
  EXPECT_TRUE(is_connect_state(connected)(got[1]));
  // Every one of the 300 frames is present and in order, so nothing was lost while the reads were
  // held.
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(got[2 + i].is<proto::progress>());
    EXPECT_EQ(got[2 + i].get_if<proto::progress>()->current, static_cast<std::uint32_t>(i));
  }
  EXPECT_TRUE(server.wait_until([&] { return server.heartbeats().answered == 1; }));
  client.close_commands();
  // Keeps draining while the task ends, so a full queue never leaves it stuck on its final
  // reports.
  while (!client.wait_done(10ms))
    while (client.try_event()) {
    }
}

TEST_F(SessionLoop, DroppedEventReceiverEndsAFailedSessionWithSuccess) {
  test_server server;
  client_runner client(test::shared_config_for(server, dir.path), options());
  ASSERT_TRUE(client.wait_event(is_connect_state(connected)));
  client.drop_events();
  // Forwarding fails, and with nobody to report to the task ends well.
  server.send(proto::message{proto::endpoint_clear_ack{}});
  ASSERT_TRUE(client.wait_done());
  EXPECT_TRUE(client.outcome()->has_value());
  // Zero sleeps: with nobody to report to, the failure ends the task instead of starting a retry.
  EXPECT_EQ(sleeps->count(), 0u);
}

}  // namespace
}  // namespace qvx::client
