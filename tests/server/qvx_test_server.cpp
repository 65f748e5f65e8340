// The test server as a program, for the demo and the benchmarks: it acknowledges
// every hello (a login with a token made at start, as the network's server returns
// one) and every published endpoint, and relays remote clients through data
// channels. Prints its port on the first line of standard output; with --tls, a
// line "tls 127.0.0.1:PORT" follows; then the public address of each endpoint as
// it is published. Runs until SIGINT or SIGTERM.
//
//   qvx-test-server [--heartbeat-ms N (10000)] [--tls [--cert FILE --key FILE] [--ca-out FILE]]
//                   [--downloads DIR]
//
// --tls         also listen with TLS; without --cert/--key a throw-away CA and a
//               leaf for localhost, 127.0.0.1 and ::1 are made at start
// --ca-out FILE writes the throw-away CA (PEM), the root an agent must trust
// --downloads DIR  serves the files below DIR at GET /download/<name>
// --loop-agent PORT  also runs a minimal agent on a thread of its own that
//               publishes 127.0.0.1:PORT through this server: the relay measured
//               without the real agent in the path (benchmarks)
// --loop-tls    the minimal agent speaks TLS to the TLS listener, trusting the
//               throw-away CA written by --ca-out (both needed)

#include "common/transport/websocket.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <deque>
#include <map>
#include <random>
#include <memory>
#include <optional>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

namespace {

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--heartbeat-ms N] [--tls [--cert FILE --key FILE] [--ca-out FILE]] "
               "[--downloads DIR] [--loop-agent PORT [--loop-tls]]\n",
               self);
  return 2;
}

// ---- the minimal agent of --loop-agent ----------------------------------------
// Only what carries bytes: the hello, one EndpointStart, and per channel a socket
// to the service, 64 KiB of credit, one ack per message written. No fairness, no
// reconnects: a yardstick for the relay, not an agent.

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct loop_channel {
  loop_channel(asio::io_context& io, std::uint32_t i) : sock(io), id(i), credit_bell(io), out_bell(io) {}
  tcp::socket sock;
  std::uint32_t id;
  std::int64_t credit = 65536;
  asio::steady_timer credit_bell;
  std::deque<qvx::proto::bytes> out;
  asio::steady_timer out_bell;
  bool server_eof = false;
  bool done = false;
  void ring() {
    credit_bell.cancel();
    out_bell.cancel();
  }
};

struct loop_agent {
  asio::io_context io;
  std::optional<qvx::websocket_connection> conn;
  std::map<std::uint32_t, std::shared_ptr<loop_channel>> channels;
  std::uint16_t target = 0;
  std::string trusted_root;  // set: TLS, trusting this PEM file
};

awaitable<void> wait_bell(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(use_tuple);
}

awaitable<void> loop_reader(loop_agent* a, std::shared_ptr<loop_channel> ch) {
  qvx::proto::bytes buf(16384);
  for (;;) {
    while (ch->credit < static_cast<std::int64_t>(buf.size()) && !ch->done) co_await wait_bell(ch->credit_bell);
    if (ch->done) co_return;
    auto [ec, n] = co_await ch->sock.async_read_some(asio::buffer(buf), use_tuple);
    if (ec || ch->done) break;
    ch->credit -= static_cast<std::int64_t>(n);
    qvx::proto::message msg{qvx::proto::data_channel_data{ch->id, qvx::proto::bytes(buf.begin(), buf.begin() + n)}};
    auto sent = co_await a->conn->send(std::move(msg));
    if (!sent) co_return;
  }
  if (!ch->done) {
    qvx::proto::message eof{qvx::proto::data_channel_eof{ch->id, {}}};
    co_await a->conn->send(std::move(eof));
  }
}

awaitable<void> loop_writer(loop_agent* a, std::shared_ptr<loop_channel> ch) {
  for (;;) {
    while (ch->out.empty() && !ch->server_eof && !ch->done) co_await wait_bell(ch->out_bell);
    if (ch->out.empty()) break;
    auto data = std::move(ch->out.front());
    ch->out.pop_front();
    auto [ec, n] = co_await asio::async_write(ch->sock, asio::buffer(data), use_tuple);
    if (ec) break;
    qvx::proto::message ack{qvx::proto::data_channel_ack{ch->id, static_cast<std::uint32_t>(n)}};
    auto sent = co_await a->conn->send(std::move(ack));
    if (!sent) break;
  }
  boost::system::error_code ignored;
  ch->sock.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> loop_channel_task(loop_agent* a, std::shared_ptr<loop_channel> ch) {
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), a->target);
  auto [ec] = co_await ch->sock.async_connect(to, use_tuple);
  if (!ec) {
    ch->sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(a->io, loop_writer(a, ch), asio::detached);
    co_await loop_reader(a, ch);
  }
}

awaitable<void> run_loop_agent(loop_agent* a, std::string host_port) {
  qvx::transport_config cfg;
  cfg.websocket = qvx::websocket_config{!a->trusted_root.empty()};
  if (!a->trusted_root.empty()) cfg.tls->trusted_root = a->trusted_root;
  auto transport = qvx::build_transport(cfg);
  if (!transport) co_return;
  qvx::connect_target target{std::move(host_port), std::nullopt};
  auto conn = co_await qvx::websocket_connect(std::move(*transport), std::move(target));
  if (!conn) {
    std::fprintf(stderr, "loop agent: %s\n", conn.error().joined().c_str());
    co_return;
  }
  a->conn.emplace(std::move(*conn));
  qvx::proto::agent_hello hello;
  hello.agent_id = "loop-agent";
  qvx::proto::message hello_msg{std::move(hello)};
  co_await a->conn->send(std::move(hello_msg));
  qvx::proto::endpoint_start start;
  start.local_proto = qvx::proto::protocol::tcp;
  start.local_addr = "127.0.0.1";
  start.local_port = a->target;
  qvx::proto::message start_msg{std::move(start)};
  co_await a->conn->send(std::move(start_msg));
  for (;;) {
    auto m = co_await a->conn->recv();
    if (!m || !*m) break;
    auto& msg = **m;
    if (auto* c = msg.get_if<qvx::proto::create_data_channel_with_id>()) {
      auto ch = std::make_shared<loop_channel>(a->io, c->channel_id);
      a->channels[c->channel_id] = ch;
      asio::co_spawn(a->io, loop_channel_task(a, ch), asio::detached);
    } else if (auto* d = msg.get_if<qvx::proto::data_channel_data>()) {
      if (auto it = a->channels.find(d->channel_id); it != a->channels.end()) {
        it->second->out.push_back(std::move(d->data));
        it->second->ring();
      }
    } else if (auto* k = msg.get_if<qvx::proto::data_channel_ack>()) {
      if (auto it = a->channels.find(k->channel_id); it != a->channels.end()) {
        it->second->credit += k->consumed;
        it->second->ring();
      }
    } else if (auto* e = msg.get_if<qvx::proto::data_channel_eof>()) {
      if (auto it = a->channels.find(e->channel_id); it != a->channels.end()) {
        it->second->server_eof = true;
        it->second->ring();
        a->channels.erase(it);
      }
    }
  }
  for (auto& [id, ch] : a->channels) {
    ch->done = true;
    boost::system::error_code ignored;
    ch->sock.close(ignored);
    ch->ring();
  }
}

}  // namespace

int main(int argc, char** argv) {
  qvx::test::test_server_options opts;
  // Nothing here reads the record, and a server left running for days would
  // otherwise keep every control message of every channel it ever relayed.
  opts.record = false;
  // Like the network's server, heartbeats well inside the agent's 40-second
  // inactivity limit: an idle agent keeps its session (0 turns them off).
  opts.heartbeat_interval = std::chrono::seconds(10);
  // Any token will do: the server takes every hello, with or without one.
  {
    std::random_device random;
    opts.login_token = fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
  }
  std::string ca_out, downloads;
  long loop_target = 0;
  bool loop_tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--heartbeat-ms" && has_value) {
      char* end = nullptr;
      const long ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || ms < 0) return usage(argv[0]);
      opts.heartbeat_interval = std::chrono::milliseconds(ms);
    } else if (arg == "--tls") {
      opts.tls = true;
    } else if (arg == "--cert" && has_value) {
      opts.tls_cert_file = argv[++i];
    } else if (arg == "--key" && has_value) {
      opts.tls_key_file = argv[++i];
    } else if (arg == "--ca-out" && has_value) {
      ca_out = argv[++i];
    } else if (arg == "--downloads" && has_value) {
      downloads = argv[++i];
    } else if (arg == "--loop-agent" && has_value) {
      char* end = nullptr;
      loop_target = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || loop_target <= 0 || loop_target > 65535) return usage(argv[0]);
    } else if (arg == "--loop-tls") {
      loop_tls = true;
    } else {
      return usage(argv[0]);
    }
  }
  if (opts.tls_cert_file.empty() != opts.tls_key_file.empty()) {
    std::fprintf(stderr, "%s: --cert and --key go together\n", argv[0]);
    return 2;
  }
  if (loop_tls && (loop_target == 0 || ca_out.empty())) {
    std::fprintf(stderr, "%s: --loop-tls needs --loop-agent PORT and --ca-out FILE\n", argv[0]);
    return 2;
  }
  if (!opts.tls_cert_file.empty() || !ca_out.empty()) opts.tls = true;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<qvx::test::test_server> server;
  try {
    server.emplace(opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  if (!ca_out.empty()) {
    if (server->ca_cert_pem().empty()) {
      std::fprintf(stderr, "%s: --ca-out needs the throw-away certificate (no --cert)\n", argv[0]);
      return 2;
    }
    std::ofstream f(ca_out, std::ios::binary | std::ios::trunc);
    f << server->ca_cert_pem();
    if (!f.flush()) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], ca_out.c_str());
      return 1;
    }
  }
  if (!downloads.empty()) server->serve_download_dir(downloads);
  qvx::test::test_relay relay(*server, qvx::test::relay_options{.status_acks = true});
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  if (opts.tls) std::printf("tls %s\n", server->tls_host_port().c_str());
  std::fflush(stdout);

  std::thread announcer([&] {
    for (std::size_t n = 0;; ++n) {
      auto ep = relay.wait_for_endpoint(std::chrono::hours(24 * 365), n);
      if (!ep) return;
      std::printf("endpoint %s %s:%u\n", ep->guid.c_str(), ep->remote_addr.c_str(),
                  static_cast<unsigned>(ep->remote_port));
      std::fflush(stdout);
    }
  });
  loop_agent agent;
  std::thread agent_thread;
  if (loop_target != 0) {
    agent.target = static_cast<std::uint16_t>(loop_target);
    if (loop_tls) agent.trusted_root = ca_out;
    asio::co_spawn(agent.io, run_loop_agent(&agent, loop_tls ? server->tls_host_port() : server->host_port()),
                   asio::detached);
    agent_thread = std::thread([&] { agent.io.run(); });
  }
  int sig = 0;
  sigwait(&set, &sig);
  relay.stop();
  server->stop();
  announcer.detach();
  std::fflush(stdout);
  std::_Exit(0);
}
