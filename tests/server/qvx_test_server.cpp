// The test server as a program, for the demo and the benchmarks: it acknowledges
// every hello and every published endpoint and relays remote clients through data
// channels. Prints its port on the first line of standard output, then the public
// address of each endpoint as it is published, and runs until SIGINT or SIGTERM.
//
//   qvx-test-server [--heartbeat-ms N]

#include "tests/support/test_relay.hpp"
#include "tests/support/test_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>

int main(int argc, char** argv) {
  qvx::test::test_server_options opts;
  opts.record_data = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--heartbeat-ms") == 0 && i + 1 < argc) {
      opts.heartbeat_interval = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--heartbeat-ms N]\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  qvx::test::test_server server(opts);
  qvx::test::test_relay relay(server);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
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
  server.stop();
  announcer.detach();
  std::fflush(stdout);
  std::_Exit(0);
}
