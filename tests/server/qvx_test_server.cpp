// The test server as a program, for the demo and the benchmarks: it acknowledges
// every hello and every published endpoint and relays remote clients through data
// channels. Prints its port on the first line of standard output; with --tls, a
// line "tls 127.0.0.1:PORT" follows; then the public address of each endpoint as
// it is published. Runs until SIGINT or SIGTERM.
//
//   qvx-test-server [--heartbeat-ms N] [--tls [--cert FILE --key FILE] [--ca-out FILE]]
//                   [--downloads DIR]
//
// --tls         also listen with TLS; without --cert/--key a throw-away CA and a
//               leaf for localhost, 127.0.0.1 and ::1 are made at start
// --ca-out FILE writes the throw-away CA (PEM), the root an agent must trust
// --downloads DIR  serves the files below DIR at GET /download/<name>

#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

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
               "[--downloads DIR]\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qvx::test::test_server_options opts;
  opts.record_data = false;
  std::string ca_out, downloads;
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
    } else {
      return usage(argv[0]);
    }
  }
  if (opts.tls_cert_file.empty() != opts.tls_key_file.empty()) {
    std::fprintf(stderr, "%s: --cert and --key go together\n", argv[0]);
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
  qvx::test::test_relay relay(*server);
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
  int sig = 0;
  sigwait(&set, &sig);
  relay.stop();
  server->stop();
  announcer.detach();
  std::fflush(stdout);
  std::_Exit(0);
}
