// The session's message loop against the plain websocket_connection loop, both over
// loopback TCP to the same test server, in the same run:
//   - server to event queue: messages per second through the loop (reader,
//     mailbox, doorbell, forwarding) against a bare recv loop (goal >= 0.8);
//   - fair queue to server: messages per second against a bare send loop (goal >= 0.8);
//   - HeartBeat round trip seen by the server, through the loop and through a bare
//     recv/send loop (goal below 100 us);
//   - wake-ups (context switches of the client's thread) of an idle session over
//     10 s (goal: none; its only timers are 40 s and 60 s away).
// Optional first argument: messages per throughput round (default 200000).

#include "client/config.hpp"
#include "client/session/reconnect.hpp"
#include "common/protocol/codec.hpp"
#include "common/transport/websocket.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using namespace qvx;

// Messages per throughput round. main may override it, and push_round, received_round and the
// report all read it.
std::uint64_t messages = 200000;

proto::message progress_message() {
  proto::progress p;
  p.message = "progress";
  p.current = 1;
  p.total = 2;
  return proto::message{p};
}

// A 64-byte data message on channel 1, used by both send paths so they carry the same load.
proto::message data_message() {
  proto::data_channel_data d;
  d.channel_id = 1;
  d.data.assign(64, 0x5a);
  return proto::message{d};
}

// One io_context on a thread of its own (the agent runs its sessions on one).
struct client_thread {
  // Members start in declaration order, so io and its work guard exist before the thread calls
  // run. The guard keeps run from returning while idle so later posts and spawns still execute.
  // tid is written by the thread itself for the /proc lookup. The destructor drops the guard,
  // stops io and joins.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::atomic<pid_t> tid{0};
  std::thread thread{[this] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    io.run();
  }};
  ~client_thread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// Both the voluntary_ctxt_switches and nonvoluntary_ctxt_switches lines contain "ctxt_switches:",
// so the sum covers both kinds; for example, 3 and 1 give 4.
std::uint64_t context_switches(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/status", tid));
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(in, line))
    if (line.find("ctxt_switches:") != std::string::npos) total += std::stoull(line.substr(line.find(':') + 1));
  return total;
}

// ---- the agent's session --------------------------------------------------------

struct agent {
  client_thread client;
  client::command_sender commands;
  std::mutex mutex;
  std::optional<fair_sender> fair;
  std::atomic<std::uint64_t> events{0};
  std::atomic<bool> connected{false};

  // connect_state events only raise connected, and every other event adds one to events. The
  // release increment pairs with the acquire load in wait_count.
  static asio::awaitable<void> drain(agent* self, client::event_receiver rx) {
    for (;;) {
      auto m = co_await rx.recv();
      if (!m) co_return;
      if (const auto* s = m->get_if<proto::connect_state>()) {
        if (s->value == proto::connect_state_value::connected) self->connected = true;
      } else {
        self->events.fetch_add(1, std::memory_order_release);
      }
    }
  }

  static asio::awaitable<void> run(client::shared_config_ptr config, client::command_receiver rx,
                                   client::event_sender tx, client::reconnect_hooks hooks) {
    client::session_options options;
    auto r = co_await client::reconnect_loop_with(std::move(options), std::move(config), std::move(rx), std::move(tx),
                                                  std::move(hooks));
    if (!r) fmt::print(stderr, "session ended: {}\n", r.error().joined());
  }

  // Builds a readonly config aimed at the test server with the given heartbeat_timeout. The
  // on_fair_queue hook keeps a copy of the session's fair_sender under the mutex. The drain starts
  // before the session, and the constructor blocks until the drain has seen a connected state.
  agent(const test::test_server& server, std::uint64_t heartbeat_timeout) {
    auto cfg = client::default_client_config().value();
    cfg.readonly = true;
    cfg.server = url::parse(server.url()).value();
    cfg.heartbeat_timeout = heartbeat_timeout;
    cfg.transport.websocket = websocket_config{false};
    auto config = std::make_shared<client::shared_config>(cfg);
    auto [cmd_tx, cmd_rx] = async::make_bounded_channel<proto::message>(client::command_queue_capacity);
    auto [ev_tx, ev_rx] = async::make_bounded_channel<proto::message>(client::event_queue_capacity);
    commands = std::move(cmd_tx);
    client::reconnect_hooks hooks;
    hooks.tuning.on_fair_queue = [this](const fair_sender& f) {
      std::lock_guard lock(mutex);
      fair = f;
    };
    asio::co_spawn(client.io, drain(this, std::move(ev_rx)), asio::detached);
    asio::co_spawn(client.io, run(config, std::move(cmd_rx), std::move(ev_tx), std::move(hooks)), asio::detached);
    while (!connected) std::this_thread::sleep_for(1ms);
  }
  // The command sender is replaced on the io thread, so it is never touched from two threads at
  // once. The 300 ms pause lets the session wind down before client_thread's destructor stops io.
  ~agent() {
    asio::post(client.io, [this] { commands = client::command_sender(); });
    std::this_thread::sleep_for(300ms);  // the orderly end: Disconnected, close, pause
  }
};

// Each send is awaited, so the sender keeps pace with what the fair queue accepts.
asio::awaitable<void> feed_fair(fair_sender fair, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    auto m = data_message();
    co_await fair.send(std::move(m));
  }
}

// ---- the bare connection --------------------------------------------------------

struct bare {
  client_thread client;
  std::optional<websocket_connection> conn;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> ready{false};

  // Exits the whole process if the connection cannot be opened. After the hello, one reply is read
  // and not inspected before ready is set, so the receive loop that starts later does not compete
  // for that reply.
  static asio::awaitable<void> open(bare* self, std::string host_port) {
    transport_config cfg;
    cfg.websocket = websocket_config{false};
    auto transport = build_transport(cfg).value();
    connect_target target{std::move(host_port), std::nullopt};
    auto c = co_await websocket_connect(std::move(transport), std::move(target));
    if (!c) {
      fmt::print(stderr, "connect: {}\n", c.error().joined());
      std::exit(1);
    }
    c->tune_socket(default_socket_options());
    self->conn.emplace(std::move(*c));
    proto::message hello{proto::agent_hello{}};
    co_await self->conn->send(std::move(hello));
    auto ack = co_await self->conn->recv();
    self->ready = true;
  }
  // Receives and counts; answers heartbeats.
  static asio::awaitable<void> recv_loop(bare* self) {
    for (;;) {
      auto m = co_await self->conn->recv();
      // Stops on a failed receive or an empty message.
      if (!m || !*m) co_return;
      // Heartbeats are answered and not counted, so received counts only pushed messages.
      if ((*m)->is<proto::heart_beat>()) {
        proto::message beat{proto::heart_beat{}};
        auto sent = co_await self->conn->send(std::move(beat));
        if (!sent) co_return;
        continue;
      }
      self->received.fetch_add(1, std::memory_order_release);
    }
  }
  // Stops at the first failed send.
  static asio::awaitable<void> send_loop(bare* self, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      auto m = data_message();
      auto sent = co_await self->conn->send(std::move(m));
      if (!sent) co_return;
    }
  }

  explicit bare(const test::test_server& server) {
    asio::co_spawn(client.io, open(this, server.host_port()), asio::detached);
    while (!ready) std::this_thread::sleep_for(1ms);
    asio::co_spawn(client.io, recv_loop(this), asio::detached);
  }
  // The connection is reset on its own io thread; the 50 ms pause gives that post time to run
  // before the io thread is stopped.
  ~bare() {
    asio::post(client.io, [this] { conn.reset(); });
    std::this_thread::sleep_for(50ms);
  }
};

// ---- measurements ---------------------------------------------------------------

double wait_count(const std::atomic<std::uint64_t>& counter, std::uint64_t target, steady_clock::time_point start) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
  // start is taken before the server began pushing, so the time covers both sending and delivery
  // until the counter reaches its target.
  return duration<double>(steady_clock::now() - start).count();
}

// Server pushes `messages` pre-encoded Progress messages to its newest connection.
double push_round(test::test_server& server, const std::atomic<std::uint64_t>& counter) {
  // The message is encoded once, outside the timed part. base makes earlier rounds' counts
  // irrelevant. The newest connection is the client opened in the current block.
  const auto encoded = proto::encode_message(progress_message());
  const auto base = counter.load();
  const auto conn = server.newest_connection();
  const auto start = steady_clock::now();
  for (std::uint64_t i = 0; i < messages; ++i) server.send_encoded(conn, encoded);
  return wait_count(counter, base + messages, start);
}

// start_sending only spawns the sender on the client's io thread and returns, so the timed span
// lasts until the server has counted messages more than before.
double received_round(test::test_server& server, const std::function<void()>& start_sending) {
  const auto base = server.received_count();
  const auto start = steady_clock::now();
  start_sending();
  while (server.received_count() < base + messages) std::this_thread::yield();
  return duration<double>(steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this takes the upper of the two middle values; for 2000 samples it is
  // sorted index 1000.
  return v[v.size() / 2];
}

// 2000 heartbeats, one at a time: each waits for the server's answered counter to move, then its
// last_rtt count is divided by 1000 for the printed microseconds.
double heartbeat_rtt_us(test::test_server& server) {
  std::vector<double> rtts;
  for (int i = 0; i < 2000; ++i) {
    const auto answered = server.heartbeats().answered;
    server.send(proto::message{proto::heart_beat{}});
    // The server stamps the send itself; see its heartbeat statistics.
    while (server.heartbeats().answered == answered) std::this_thread::yield();
    rtts.push_back(static_cast<double>(server.heartbeats().last_rtt.count()) / 1000.0);
  }
  return median(rtts);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) messages = std::strtoull(argv[1], nullptr, 10);
  fmt::print("session_bench: {} messages per round, loopback TCP, best of 3\n", messages);

  // Throughput times start at 1e9 s, so the first round always replaces them, and min keeps the
  // fastest of three.
  double loop_in = 1e9, bare_in = 1e9, loop_out = 1e9, bare_out = 1e9;
  double loop_rtt = 0, bare_rtt = 0;
  std::uint64_t idle_wakeups = 0;
  {
    test::test_server_options o;
    o.record = false;
    test::test_server server(o);
    {
      bare b(server);
      for (int round = 0; round < 3; ++round) {
        bare_in = std::min(bare_in, push_round(server, b.received));
        bare_out = std::min(bare_out, received_round(server, [&] {
                              asio::co_spawn(b.client.io, bare::send_loop(&b, messages), asio::detached);
                            }));
      }
    }
  }
  {
    test::test_server_options o;
    o.record = false;
    test::test_server server(o);
    bare b(server);
    bare_rtt = heartbeat_rtt_us(server);
  }
  {
    test::test_server_options o;
    o.record = false;
    test::test_server server(o);
    // The throughput agent passes 0 as heartbeat_timeout and the idle one 40. fair is copied under
    // the mutex after the constructor has returned.
    agent a(server, 0);
    std::optional<fair_sender> fair;
    {
      std::lock_guard lock(a.mutex);
      fair = a.fair;
    }
    for (int round = 0; round < 3; ++round) {
      loop_in = std::min(loop_in, push_round(server, a.events));
      loop_out = std::min(loop_out, received_round(server, [&] {
                            asio::co_spawn(a.client.io, feed_fair(*fair, messages), asio::detached);
                          }));
    }
    loop_rtt = heartbeat_rtt_us(server);
  }
  {
    test::test_server_options o;
    o.record = false;
    test::test_server server(o);
    agent a(server, 40);
    // The 200 ms pause leaves the connect phase out of the 10 s context-switch sample.
    std::this_thread::sleep_for(200ms);
    const auto before = context_switches(a.client.tid);
    std::this_thread::sleep_for(10s);
    idle_wakeups = context_switches(a.client.tid) - before;
  }

  const double n = static_cast<double>(messages);
  // Throughput ratios divide bare time by loop time, so they read as loop speed relative to bare;
  // for example, bare 0.8 s and loop 1.0 s give 0.80.
  fmt::print("server -> events : loop {:>10.0f} msg/s  bare recv {:>10.0f} msg/s  ratio {:.2f} (goal >= 0.8)\n",
             n / loop_in, n / bare_in, bare_in / loop_in);
  fmt::print("fair -> server   : loop {:>10.0f} msg/s  bare send {:>10.0f} msg/s  ratio {:.2f} (goal >= 0.8)\n",
             n / loop_out, n / bare_out, bare_out / loop_out);
  fmt::print("heartbeat RTT    : loop {:>8.1f} us  bare {:>8.1f} us  ratio {:.2f} (goal < 100 us)\n", loop_rtt,
             bare_rtt, loop_rtt / bare_rtt);
  fmt::print("idle session     : {} wake-ups of the client thread in 10 s (goal 0)\n", idle_wakeups);
  return 0;
}
