// The dispatcher's loop, driven by a scripted stand-in for the client task on the
// two queues: what it sends on every Connected, when a command is done, which
// errors end it, and what the user sees.

#include "client/dispatch/dispatcher.hpp"
#include "client/l10n/l10n.hpp"
#include "common/log.hpp"
#include "common/protocol/debug_forms.hpp"
#include "common/protocol/text_forms.hpp"
#include "tests/support/asio_run.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
using proto::message;

// ---- messages -------------------------------------------------------------------

message state(proto::connect_state_value v) { return proto::connect_state{v}; }
message connected() { return state(proto::connect_state_value::connected); }
message connecting() { return state(proto::connect_state_value::connecting); }
// connected(), connecting() and disconnected() wrap the three connect_state values. Only
// connected() makes the dispatcher send its command; the run and publish cases show that it sends
// the command again after every later Connected.
message disconnected() { return state(proto::connect_state_value::disconnected); }

// Every field but status, guid and error is fixed, so a test can rebuild the exact line it expects
// from the same call. For example, endpoint("online") has guid "g1", an empty error, remote tcp
// srv.example:4000 and client tcp localhost:8080.
proto::server_endpoint endpoint(std::optional<std::string> status, std::string guid = "g1", std::string err = "") {
  proto::server_endpoint ep;
  ep.status = std::move(status);
  ep.guid = std::move(guid);
  ep.remote_proto = proto::protocol::tcp;
  ep.remote_addr = "srv.example";
  ep.remote_port = 4000;
  proto::client_endpoint c;
  c.local_proto = proto::protocol::tcp;
  c.local_addr = "localhost";
  c.local_port = 8080;
  ep.client = c;
  ep.error = std::move(err);
  return ep;
}
// Assigns through the server_endpoint base, so an endpoint_ack carries the same fields that
// endpoint() builds, always with guid "g1".
message ack(std::optional<std::string> status, std::string err = "") {
  proto::endpoint_ack a;
  static_cast<proto::server_endpoint&>(a) = endpoint(std::move(status), "g1", std::move(err));
  return a;
}
// Casts the raw integer without checking it, so ErrorKinds can also send values such as 42 and -1.
message server_error(std::int32_t kind, std::string text) {
  proto::error e;
  e.kind = static_cast<proto::error_kind>(kind);
  e.message = std::move(text);
  return e;
}
// Works for any message type with a guid member; every other member keeps its default.
template <class T>
message with_guid(std::string guid) {
  T m;
  m.guid = std::move(guid);
  return m;
}
message list_ack(std::vector<proto::server_endpoint> eps = {}) { return proto::endpoint_list_ack{std::move(eps)}; }
// The version is the only field the tests read back: it appears in PerformUpgrade and in the
// printed notice.
message upgrade_available(std::string version) { return proto::upgrade_available{{std::move(version), "u"}}; }
// Only the template and the current/total counts matter here; a template the dispatcher rejects
// ends the command with that error.
message progress(std::string tpl, std::uint32_t current, std::uint32_t total) {
  return proto::progress{{"m", std::move(tpl), current, total, ""}};
}

// A command's message as the tests compare them: the kind, and the guid or the
// version where it carries one.
std::string summary(const message& m) {
  std::string out = proto::kind_name(m);
  if (const auto* g = m.get_if<proto::endpoint_guid_start>()) out += " " + g->guid;
  if (const auto* g = m.get_if<proto::endpoint_stop>()) out += " " + g->guid;
  if (const auto* g = m.get_if<proto::endpoint_remove>()) out += " " + g->guid;
  if (const auto* u = m.get_if<proto::perform_upgrade>()) out += " " + u->version;
  if (const auto* s = m.get_if<proto::endpoint_start>()) out += " " + proto::display_client_endpoint(*s);
  return out;
}

// ---- the stand-in for the client task ------------------------------------------

struct step {
  // play carries out the steps strictly in order; msg is read only by send steps.
  enum kind_t { send, recv, close_events, close_commands, ack_ponger, pause } kind = send;
  message msg;
};
step send(message m) { return {step::send, std::move(m)}; }
step recv() { return {step::recv, {}}; }
step close_events() { return {step::close_events, {}}; }
step close_commands() { return {step::close_commands, {}}; }
// Acknowledges the last EndpointStart received, its public address pointing
// straight at the echo server it names.
step ack_ponger() { return {step::ack_ponger, {}}; }

// Lets real time pass (for what a terminal shows meanwhile).
step pause() { return {step::pause, {}}; }

// Shared by pointer between run() and play(). received records every command the dispatcher sent,
// options is what start_client was given, and started/finished tell run() whether to keep pumping
// the io_context.
struct fake_session {
  std::vector<step> script;
  std::vector<message> received;
  std::optional<session_options> options;
  bool started = false;
  bool finished = false;
};

// The script ends early when a send finds the event channel closed, when recv gets nothing, or
// when ack_ponger has no EndpointStart to answer. The steps after that are skipped, but the drain
// below still runs.
asio::awaitable<void> play(fake_session* f, command_receiver rx, event_sender tx) {
  for (auto& s : f->script) {
    if (s.kind == step::send) {
      // Copied so that the script stays whole; send takes its message by value.
      message m = s.msg;
      const auto status = co_await tx.send(std::move(m));
      if (status == async::send_status::closed) break;
    } else if (s.kind == step::recv) {
      auto m = co_await rx.recv();
      if (!m) break;
      f->received.push_back(std::move(*m));
    } else if (s.kind == step::close_events) {
      // Replacing the sender drops this end of the event channel. The dispatcher then fails with
      // receive_failed unless it has already finished its command.
      tx = event_sender();
    } else if (s.kind == step::close_commands) {
      // After this, the dispatcher's next send on the command queue fails, which the cases report
      // as "channel closed".
      rx.close();
    } else if (s.kind == step::pause) {
      // 350 ms of real time, long enough for a spinner on a terminal to draw more than one frame.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(350));
      co_await t.async_wait(asio::use_awaitable);
    } else {
      // Answers the most recent EndpointStart. Its port becomes the remote port, so the public
      // address is the echo server's own local address.
      const proto::endpoint_start* start = nullptr;
      for (const auto& m : f->received)
        if (const auto* st = m.get_if<proto::endpoint_start>()) start = st;
      if (start == nullptr) break;
      proto::endpoint_ack a;
      a.status = "online";
      a.guid = "ponger";
      a.remote_proto = proto::protocol::tcp;
      a.remote_addr = "localhost";  // wherever the echo server bound "localhost"
      a.remote_port = start->local_port;
      // Copies only the client_endpoint part of the EndpointStart into the ack.
      a.client = static_cast<const proto::client_endpoint&>(*start);
      message m(std::move(a));
      const auto status = co_await tx.send(std::move(m));
      if (status == async::send_status::closed) break;
    }
  }
  // Dropped again so that the dispatcher, once the script runs out, sees the events end instead of
  // waiting for more.
  tx = event_sender();
  // Whatever the dispatcher sends until it lets go of its end (Stop, for one).
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) break;
    f->received.push_back(std::move(*m));
  }
  // Read by run(), which polls the io_context until this is set or ten seconds pass.
  f->finished = true;
}

// r is the dispatcher's result, sent holds summary() strings of the commands it sent, and out/err
// hold the text written to its two descriptors.
struct outcome {
  result<void> r;
  std::vector<std::string> sent;
  std::string out;
  std::string err;
  std::optional<session_options> options;
};

// One io_context and one temporary directory serve every run() within a test; run() restarts the
// context each time, so it can be called repeatedly.
class DispatcherLoop : public testing::Test {
 protected:
  asio::io_context ctx;
  test::temp_dir dir;

  // Always read-only. token=false leaves the token unset, so PreparationPerCommand can see which
  // commands refuse to start.
  shared_config_ptr make_config(bool token = true) {
    auto c = default_client_config().value();
    c.readonly = true;
    if (token) c.token = "tok";
    return std::make_shared<shared_config>(std::move(c));
  }

  // Output goes to files, and drawing and colour are off, so output is plain text. getenv answers
  // null for every name and the tty path never exists; adjust can override any of this before the
  // run.
  outcome run(command cmd, std::vector<step> script, shared_config_ptr config = nullptr,
              std::function<void(dispatch_io&)> adjust = {}) {
    if (!config) config = make_config();
    fake_session f;
    f.script = std::move(script);
    const auto out_path = dir.path / "out";
    const auto err_path = dir.path / "err";
    // O_TRUNC empties the file left by the previous run in the same test, and the files can be
    // read back in full once the descriptors close.
    const int out_fd = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dispatch_io io;
    io.out_fd = out_fd;
    io.err_fd = err_fd;
    io.draw = false;
    io.colour = false;
    io.tty_path = (dir.path / "no-tty").string();
    // Keeps the host's environment, PASSWORD for one, out of every test that does not set it.
    io.getenv = [](const char*) -> const char* { return nullptr; };
    // Captures f by reference. That is sound because run() keeps pumping and draining ctx before f
    // goes out of scope.
    io.start_client = [this, &f](session_options o, shared_config_ptr, command_receiver rx, event_sender tx) {
      f.options = std::move(o);
      f.started = true;
      asio::co_spawn(ctx, play(&f, std::move(rx), std::move(tx)), asio::detached);
    };
    if (adjust) adjust(io);
    // Both ends of the bounded command queue are handed to run_command_with; play receives its
    // command_receiver through start_client.
    auto [tx, rx] = async::make_bounded_channel<message>(command_queue_capacity);
    cli c;
    c.command = std::move(cmd);
    auto op = run_command_with(std::move(c), std::move(config), std::move(tx), std::move(rx), std::move(io));
    // run_io runs ctx until the dispatcher's operation completes, and its result becomes o.r.
    outcome o{test::run_io(ctx, std::move(op)), {}, {}, {}, {}};
    if (f.started) {
      // Needed because an io_context that has stopped returns from run_one_for at once until it is
      // restarted.
      ctx.restart();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!f.finished && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(f.finished) << "the fake session did not end";
    }
    // Finishes any leftover handlers before the descriptors are closed and the files read.
    test::drain_io(ctx);
    ::close(out_fd);
    ::close(err_fd);
    for (const auto& m : f.received) o.sent.push_back(summary(m));
    o.out = test::slurp(out_path);
    o.err = test::slurp(err_path);
    o.options = f.options;
    return o;
  }
};

command simple(command_kind k) { return command{k, std::monostate{}}; }
command with_guid_arg(command_kind k, std::string guid) { return command{k, guid_args{std::move(guid)}}; }
command publish_cmd(command_kind k, proto::protocol p, std::string address) {
  publish_args a;
  a.protocol = p;
  a.address = std::move(address);
  return command{k, std::move(a)};
}

// Both overloads render a message key; the second fills one named placeholder, such as "guid" with
// "g7".
std::string loc(l10n::message_key k) { return l10n::localize_plain(k); }
std::string loc(l10n::message_key k, std::string_view name, std::string_view value) {
  return l10n::localize(k, {{name, value}});
}
// The error the cases expect whenever the event channel ends before the command has finished.
const std::string receive_failed = "Failed to receive message";

// A case that ends on its own answer shows "Stop" as its last command; a case that only ends when
// the events close shows none. For example, "stop prints its ack and goes on" sends just
// EndpointStop g2 and fails with receive_failed.
TEST_F(DispatcherLoop, CommandsAndTheirEnds) {
  const auto published = loc(l10n::key::service_published, "endpoint",
                             proto::display_server_endpoint(endpoint("online")));
  const auto failed_publish = loc(l10n::key::service_error, "endpoint",
                                  proto::display_server_endpoint(endpoint("online", "g1", "port busy")));
  // The summary of the EndpointStart that a publish or register of tcp 8080 sends.
  const std::string tcp8080 = "EndpointStart tcp://localhost:8080";
  struct {
    const char* name;
    command cmd;
    std::vector<step> script;
    std::string error;  // empty: success
    std::vector<std::string> sent;
    std::string out;
  } cases[] = {
      {"ls ends on its listing", simple(command_kind::ls), {send(connected()), recv(), send(list_ack())}, "",
       {"EndpointList", "Stop"}, loc(l10n::key::no_registered_services) + "\n"},
      {"clean ends on its ack", simple(command_kind::clean),
       {send(connected()), recv(), send(proto::endpoint_clear_ack{})}, "", {"EndpointClear", "Stop"},
       loc(l10n::key::all_services_removed) + "\n"},
      {"unpublish ends on a stop ack", with_guid_arg(command_kind::unpublish, "g7"),
       {send(connected()), recv(), send(with_guid<proto::endpoint_stop_ack>("g7"))}, "",
       {"EndpointRemove g7", "Stop"}, loc(l10n::key::service_stopped, "guid", "g7") + "\n"},
      {"unpublish ends on a remove ack", with_guid_arg(command_kind::unpublish, "g7"),
       {send(connected()), recv(), send(with_guid<proto::endpoint_remove_ack>("g7"))}, "",
       {"EndpointRemove g7", "Stop"}, loc(l10n::key::service_removed, "guid", "g7") + "\n"},
      {"stop prints its ack and goes on", with_guid_arg(command_kind::stop, "g2"),
       {send(connected()), recv(), send(with_guid<proto::endpoint_stop_ack>("g2")), close_events()}, receive_failed,
       {"EndpointStop g2"}, loc(l10n::key::service_stopped, "guid", "g2") + "\n"},
      {"start ignores acks, ends on a clear ack", with_guid_arg(command_kind::start, "g3"),
       {send(connected()), recv(), send(ack("online")), send(proto::endpoint_clear_ack{})}, "",
       {"EndpointGuidStart g3", "Stop"}, loc(l10n::key::all_services_removed) + "\n"},
      {"run asks again after every Connected and lists without ending", simple(command_kind::run),
       {send(connecting()), send(connected()), recv(), send(disconnected()), send(connecting()), send(connected()),
        recv(), send(list_ack()), send(ack("online")), close_events()},
       receive_failed, {"EndpointStartAll", "EndpointStartAll"},
       loc(l10n::key::no_registered_services) + "\n" + published + "\n"},
      {"publish registers again after a reconnect; only exactly online is shown", 
       publish_cmd(command_kind::publish, proto::protocol::tcp, "8080"),
       {send(connected()), recv(), send(ack("online")), send(ack(std::nullopt)), send(ack("Online")),
        send(ack("starting")), send(ack("online", "port busy")), send(connected()), recv(), close_events()},
       receive_failed, {tcp8080, tcp8080}, published + "\n" + failed_publish + "\n"},
      {"publish ends on a listing", publish_cmd(command_kind::publish, proto::protocol::tcp, "8080"),
       {send(connected()), recv(), send(list_ack())}, "", {tcp8080, "Stop"},
       loc(l10n::key::no_registered_services) + "\n"},
      {"register ends on the first online ack", publish_cmd(command_kind::register_, proto::protocol::tcp, "8080"),
       {send(connected()), recv(), send(ack(std::nullopt)), send(ack("offline")), send(ack("online"))}, "",
       {tcp8080, "Stop"},
       loc(l10n::key::service_registered, "endpoint", proto::display_server_endpoint(endpoint("online"))) + "\n"},
      {"break sends nothing", simple(command_kind::brk), {send(connected()), send(connected()), close_events()},
       receive_failed, {}, ""},
      {"upgrade answers the offer", simple(command_kind::upgrade),
       {send(connected()), send(upgrade_available("9.9.9")), recv(), close_events()}, receive_failed,
       {"PerformUpgrade 9.9.9"}, ""},
      {"the session ending fails the command", simple(command_kind::ls), {close_events()}, receive_failed, {}, ""},
      {"a closed command queue on Connected", simple(command_kind::ls), {close_commands(), send(connected())},
       "channel closed", {}, ""},
      {"a rejected progress template ends the command", simple(command_kind::ls),
       {send(progress("{bar", 0, 10))}, "Invalid progress template: unclosed `{` at byte 0", {}, ""},
  };
  // Each case gets a fresh run(); stderr must stay empty in every case of this table.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run(c.cmd, c.script);
    if (c.error.empty()) {
      // On failure, prints the whole error chain.
      EXPECT_TRUE(o.r.has_value()) << o.r.error().joined();
    } else {
      ASSERT_FALSE(o.r.has_value());
      EXPECT_EQ(o.r.error().message(), c.error);
    }
    EXPECT_EQ(o.sent, c.sent);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

// Kinds 0, 1, 9 and the unknown 42 and -1 end the command with the server's text as its error,
// after sending Stop. Kinds 2 to 8 are only written to stderr, so the command goes on until the
// events close.
TEST_F(DispatcherLoop, ErrorKinds) {
  struct {
    std::int32_t kind;
    bool fatal;
  } cases[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, false}, {5, false},
               {6, false}, {7, false}, {8, false}, {9, true}, {42, true}, {-1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string text = "server says " + std::to_string(c.kind);
    auto o = run(simple(command_kind::ls),
                 {send(connected()), recv(), send(server_error(c.kind, text)), close_events()});
    ASSERT_FALSE(o.r.has_value());
    if (c.fatal) {
      EXPECT_EQ(o.r.error().message(), text);
      EXPECT_EQ(o.sent, (std::vector<std::string>{"EndpointList", "Stop"}));
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.r.error().message(), receive_failed);
      EXPECT_EQ(o.sent, (std::vector<std::string>{"EndpointList"}));
      EXPECT_EQ(o.err, text + "\n");
    }
  }
}

// What the server says reaches the terminal without its control characters, in
// every kind of line that shows it.
TEST_F(DispatcherLoop, ServerTextsLoseTheirControlCharacters) {
  // safe is the text the dispatcher is expected to print wherever hostile arrived.
  const std::string hostile = "a\x1b]0;t\x07" "b\rc\xc2\x9b" "2Jd";
  const std::string safe = "a ]0;t b c 2Jd";
  auto hostile_ep = endpoint("online", "g1", "");
  hostile_ep.remote_addr = hostile;
  proto::endpoint_ack hostile_ack;
  // Built through the base, like ack(), so that only remote_addr differs from endpoint("online").
  static_cast<proto::server_endpoint&>(hostile_ack) = hostile_ep;
  // The same endpoint with the filtered address, so each expected line comes from the same display
  // function as the real one.
  auto safe_ep = hostile_ep;
  safe_ep.remote_addr = safe;
  const auto publish = publish_cmd(command_kind::publish, proto::protocol::tcp, "8080");
  const auto register_ = publish_cmd(command_kind::register_, proto::protocol::tcp, "8080");
  struct {
    const char* name;
    command cmd;
    std::vector<step> script;
    std::string out, err;
  } cases[] = {
      {"published", publish, {send(connected()), recv(), send(hostile_ack), close_events()},
       loc(l10n::key::service_published, "endpoint", proto::display_server_endpoint(safe_ep)) + "\n", ""},
      {"publish error", publish, {send(connected()), recv(), send(ack("online", hostile)), close_events()},
       loc(l10n::key::service_error, "endpoint", proto::display_server_endpoint(endpoint("online", "g1", safe))) +
           "\n",
       ""},
      {"registered", register_, {send(connected()), recv(), send(hostile_ack)},
       loc(l10n::key::service_registered, "endpoint", proto::display_server_endpoint(safe_ep)) + "\n", ""},
      {"stopped", with_guid_arg(command_kind::stop, "g"),
       {send(connected()), recv(), send(with_guid<proto::endpoint_stop_ack>(hostile)), close_events()},
       loc(l10n::key::service_stopped, "guid", safe) + "\n", ""},
      {"removed", with_guid_arg(command_kind::unpublish, "g"),
       {send(connected()), recv(), send(with_guid<proto::endpoint_remove_ack>(hostile))},
       loc(l10n::key::service_removed, "guid", safe) + "\n", ""},
      {"server error", simple(command_kind::ls), {send(server_error(4, hostile)), close_events()}, "", safe + "\n"},
      {"upgrade notice", publish, {send(upgrade_available(hostile)), close_events()}, "",
       loc(l10n::key::upgrade_available, "version", safe) + "\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run(c.cmd, c.script);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// A publish prints the upgrade offer to stderr. An upgrade command with a closed command queue
// fails, with the failed send wrapping "channel closed".
TEST_F(DispatcherLoop, UpgradeNoticeAndFailedUpgradeOrder) {
  auto o = run(publish_cmd(command_kind::publish, proto::protocol::tcp, "8080"),
               {send(upgrade_available("2.0")), close_events()});
  EXPECT_EQ(o.err, loc(l10n::key::upgrade_available, "version", "2.0") + "\n");
  // ls ignores the offer.
  o = run(simple(command_kind::ls), {send(upgrade_available("2.0")), close_events()});
  EXPECT_EQ(o.err, "");

  o = run(simple(command_kind::upgrade), {close_commands(), send(upgrade_available("2.0"))});
  ASSERT_FALSE(o.r.has_value());
  // chain() lists the outer error first, then its cause.
  EXPECT_EQ(o.r.error().chain(), (std::vector<std::string>{"Failed to send upgrade message", "channel closed"}));
}

// Captures debug records and checks only those with the "Unhandled message: " prefix, each of
// which must come from the quorvex_client::base target at debug level.
TEST_F(DispatcherLoop, UnhandledKindsAreLoggedWithoutPayloads) {
  log::capture_guard logs(log::level::debug);
  // Three payload bytes, logged only as "data_size: 3 bytes".
  proto::data_channel_data data{7, {1, 2, 3}};
  auto o = run(simple(command_kind::ls),
               {send(proto::redirect{"h:1"}), send(std::move(data)), send(proto::heart_beat{}), close_events()});
  EXPECT_EQ(o.r.error().message(), receive_failed);
  std::vector<std::string> unhandled;
  for (const auto& r : logs.sink().records())
    if (r.message.rfind("Unhandled message: ", 0) == 0) {
      EXPECT_EQ(r.target, "quorvex_client::base");
      EXPECT_EQ(r.lvl, log::level::debug);
      unhandled.push_back(r.message);
    }
  EXPECT_EQ(unhandled, (std::vector<std::string>{
                           "Unhandled message: Redirect(Redirect { host_and_port: \"h:1\" })",
                           "Unhandled message: DataChannelData { channel_id: 7, data_size: 3 bytes }",
                           "Unhandled message: HeartBeat",
                       }));
}

// Every case runs without a token. Checked commands must fail with error_auth_missing before
// start_client is called; the others start with the listed session flags and then fail on the
// closed events.
TEST_F(DispatcherLoop, PreparationPerCommand) {
  publish_args pa;
  pa.protocol = proto::protocol::tcp;
  pa.address = "8080";
  struct {
    command cmd;
    bool checked;  // refuses to start without a token
    bool secondary, transient, is_service;
  } cases[] = {
      {command{command_kind::run, run_args{false}}, false, false, false, false},
      {command{command_kind::run, run_args{true}}, false, false, false, true},
      {command{command_kind::ping, ping_args{0, false}}, false, true, true, false},
      {command{command_kind::login, login_args{"e", "p"}}, false, true, false, false},
      {command{command_kind::publish, pa}, true, false, false, false},
      {command{command_kind::register_, pa}, true, true, false, false},
      {with_guid_arg(command_kind::start, "g"), true, true, false, false},
      {with_guid_arg(command_kind::stop, "g"), true, true, false, false},
      {with_guid_arg(command_kind::unpublish, "g"), true, true, false, false},
      {simple(command_kind::brk), true, true, false, false},
      {simple(command_kind::ls), true, true, false, false},
      {simple(command_kind::clean), true, true, false, false},
      {simple(command_kind::upgrade), true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(command_name(c.cmd.kind)));
    // The only step closes the events, so a session that starts ends at once.
    auto o = run(c.cmd, {close_events()}, make_config(false));
    ASSERT_FALSE(o.r.has_value());
    if (c.checked) {
      EXPECT_EQ(o.r.error().message(), loc(l10n::key::error_auth_missing));
      EXPECT_FALSE(o.options.has_value()) << "client task started";
      continue;
    }
    EXPECT_EQ(o.r.error().message(), receive_failed);
    ASSERT_TRUE(o.options.has_value());
    EXPECT_EQ(o.options->secondary, c.secondary);
    EXPECT_EQ(o.options->transient, c.transient);
    EXPECT_EQ(o.options->is_service, c.is_service);
    EXPECT_FALSE(o.options->gui);
    // Credentials reach the session options only for login.
    EXPECT_EQ(o.options->login.has_value(), c.cmd.kind == command_kind::login);
    // With a token every checked command starts the client task too.
    o = run(c.cmd, {close_events()});
    ASSERT_TRUE(o.options.has_value());
    EXPECT_EQ(o.options->secondary, c.secondary);
  }
}

// The proxy scheme and a TLS transport without its TLS section are rejected before the client task
// starts, except for run. A publish address of "localhost" with no port fails to parse into a
// socket address.
TEST_F(DispatcherLoop, ConnectionChecksRefuseBeforeStarting) {
  auto bad_proxy = make_config();
  bad_proxy->write([](client_config& c) { c.transport.tcp.proxy = url::parse("https://127.0.0.1:3128").value(); });
  auto no_tls = make_config();
  no_tls->write([](client_config& c) {
    c.transport.transport_type = transport_type::tls;
    c.transport.tls.reset();
  });
  auto o = run(simple(command_kind::ls), {close_events()}, bad_proxy);
  EXPECT_EQ(o.r.error().message(), "Unknown proxy scheme: https");
  EXPECT_FALSE(o.options);
  o = run(simple(command_kind::ls), {close_events()}, no_tls);
  EXPECT_EQ(o.r.error().message(), "Missing TLS configuration");
  // run skips the checks.
  o = run(command{command_kind::run, run_args{}}, {close_events()}, no_tls);
  EXPECT_TRUE(o.options);
  // A publish target that cannot resolve stops before the client task.
  o = run(publish_cmd(command_kind::publish, proto::protocol::tcp, "localhost"), {close_events()});
  EXPECT_EQ(o.r.error().message(),
            l10n::localize(l10n::key::invalid_address_error,
                           {{"error", "invalid socket address"}, {"address", "localhost"}}));
  EXPECT_FALSE(o.options);
}

// Each case gives the arguments, standard input and PASSWORD, with the e-mail and password the
// session must receive. Prompts go to stdout ahead of the authorized line.
TEST_F(DispatcherLoop, LoginCredentials) {
  struct {
    const char* name;
    login_args args;
    const char* input;     // standard input
    const char* password;  // PASSWORD
    std::string email, pass, out;
  } cases[] = {
      {"arguments", {"a@b", "pw"}, "", nullptr, "a@b", "pw", ""},
      {"e-mail prompted and trimmed, PASSWORD used", {std::nullopt, std::nullopt}, "  me@x.org \t\nrest", "envpw",
       "me@x.org", "envpw", loc(l10n::key::enter_email)},
      {"empty input, no terminal", {std::nullopt, std::nullopt}, "", nullptr, "", "",
       loc(l10n::key::enter_email) + loc(l10n::key::enter_password)},
      {"argument beats PASSWORD", {"a", "arg"}, "", "envpw", "a", "arg", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* in = ::fmemopen(const_cast<char*>(c.input), std::strlen(c.input) + 0, "r");
    // Empty input is read from /dev/null instead, so the prompts meet end of file at once.
    if (std::strlen(c.input) == 0) in = std::fopen("/dev/null", "r");
    ASSERT_NE(in, nullptr);
    const char* pw = c.password;
    // A login finishes on the first Connected: it prints client_authorized and sends only Stop.
    auto o = run(command{command_kind::login, c.args}, {send(connected())}, nullptr, [&](dispatch_io& io) {
      io.input = in;
      io.getenv = [pw](const char* name) -> const char* {
        return std::string_view(name) == "PASSWORD" ? pw : nullptr;
      };
    });
    std::fclose(in);
    EXPECT_TRUE(o.r.has_value());
    ASSERT_TRUE(o.options && o.options->login);
    EXPECT_EQ(o.options->login->email, c.email);
    EXPECT_EQ(o.options->login->password, c.pass);
    // With no terminal and empty input, both prompts are printed and both credentials stay empty.
    EXPECT_EQ(o.out, c.out + loc(l10n::key::client_authorized) + "\n");
    EXPECT_EQ(o.sent, (std::vector<std::string>{"Stop"}));
  }
  // An e-mail that is not UTF-8 ends the command before the session starts.
  char bad[] = "\xff\xfe\n";
  // Bytes that are not UTF-8, so reading the e-mail fails. The empty script means a started
  // session would end at once.
  std::FILE* in = ::fmemopen(bad, 3, "r");
  auto o = run(command{command_kind::login, login_args{}}, {}, nullptr, [&](dispatch_io& io) { io.input = in; });
  std::fclose(in);
  ASSERT_FALSE(o.r.has_value());
  EXPECT_EQ(o.r.error().message(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(o.options);
}

// Two recv steps collect two EndpointStarts, and each ack_ponger answers the most recent one
// recorded. Both rounds run on loopback, and the command ends with Stop.
TEST_F(DispatcherLoop, PingMeasuresEachEchoServiceThenStops) {
  // The fake's acknowledgements point the public address straight at the echo
  // server, so the whole measurement runs on loopback.
  auto o = run(command{command_kind::ping, ping_args{2, true}},
               {send(connected()), recv(), recv(), ack_ponger(), ack_ponger()});
  ASSERT_TRUE(o.r.has_value()) << o.r.error().joined();
  ASSERT_EQ(o.sent.size(), 3u);
  EXPECT_EQ(o.sent.back(), "Stop");
  // The port is whatever the echo server bound, so only the prefix is compared.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(o.sent[i].rfind("EndpointStart [TCP Ponger] tcp://localhost:", 0), 0u) << o.sent[i];
  // Two bare results: whole microseconds.
  const auto nl = o.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(o.out.find_first_not_of("0123456789\n"), std::string::npos) << o.out;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2);

  // --num 0 publishes nothing and waits.
  o = run(command{command_kind::ping, ping_args{0, false}}, {send(connected()), close_events()});
  EXPECT_EQ(o.r.error().message(), receive_failed);
  EXPECT_TRUE(o.sent.empty());
}

// What a terminal shows after `bytes`: enough of one to follow the live region's
// moves (carriage return, line feed, erase line, cursor up; colours ignored).
std::vector<std::string> screen(const std::string& bytes) {
  std::vector<std::vector<std::string>> rows(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (c == '\r') { col = 0; ++i; continue; }
    if (c == '\n') { ++row; col = 0; if (rows.size() <= row) rows.resize(row + 1); ++i; continue; }
    if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
      const std::string params = bytes.substr(i + 2, j - i - 2);
      const char op = j < bytes.size() ? bytes[j] : 0;
      // Erase line clears the whole row, whatever the column.
      if (op == 'K') rows[row].clear();
      // Cursor up moves by the parameter (1 when it is absent) and stops at row 0; "\x1b[3A" on
      // row 1 lands on row 0.
      if (op == 'A') row -= std::min<std::size_t>(row, params.empty() ? 1 : std::stoul(params));
      i = j + 1;
      continue;
    }
    std::size_t n = 1;
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0xF0) n = 4; else if (u >= 0xE0) n = 3; else if (u >= 0xC0) n = 2;
    if (rows[row].size() <= col) rows[row].resize(col + 1);
    rows[row][col++] = bytes.substr(i, n);
    i += n;
  }
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string line;
    // Cells skipped over by resize show as spaces. Trailing spaces and trailing empty rows are
    // dropped, so a fully erased region yields an empty vector.
    for (const auto& cell : r) line += cell.empty() ? " " : cell;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// stderr is the slave side of a pseudo-terminal and draw/colour are left unset, so the dispatcher
// decides them itself, with TERM set to xterm for the run.
TEST_F(DispatcherLoop, SpinnerOnATerminalIsGoneAfterConnected) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const char* old_term = std::getenv("TERM");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_term ? old_term : "";
  ::setenv("TERM", "xterm", 1);
  auto o = run(simple(command_kind::ls),
               {send(connecting()), pause(), send(connected()), recv(), pause(), send(list_ack())}, nullptr,
               [&](dispatch_io& io) {
                 io.err_fd = slave;
                 io.draw.reset();  // found out from the terminal itself
                 io.colour.reset();
               });
  if (old_term) ::setenv("TERM", saved.c_str(), 1); else ::unsetenv("TERM");
  EXPECT_TRUE(o.r.has_value());
  std::string bytes;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // A zero timeout stops reading as soon as nothing is pending, so the test never blocks on the
    // master.
    if (::poll(&p, 1, 0) <= 0) break;
    const auto n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(slave);
  ::close(master);
  // The spinner's own text must have appeared at some point, even though the final screen is
  // empty.
  const std::string text = l10n::localize_plain(l10n::key::connecting);
  EXPECT_NE(bytes.find(text), std::string::npos) << "the spinner was never drawn";
  // Several frames in 350 ms, not one per event.
  EXPECT_GE(std::count(bytes.begin(), bytes.end(), '\r'), 2);
  EXPECT_EQ(screen(bytes), std::vector<std::string>{}) << bytes;
  // The listing still goes to the stdout file, apart from the terminal's live region.
  EXPECT_EQ(o.out, loc(l10n::key::no_registered_services) + "\n");
}

}  // namespace
}  // namespace qvx::client
