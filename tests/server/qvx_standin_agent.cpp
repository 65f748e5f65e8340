// The stand-in session as a program, for the tunnel benchmarks: publishes one local
// TCP or UDP port on the test server and carries its data channels until the
// connection ends or SIGINT/SIGTERM.
//
//   qvx-standin-agent <server host:port> tcp|udp <local port>

#include "tests/support/standin_agent.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <signal.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <server host:port> tcp|udp <local port>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const auto protocol = std::strcmp(argv[2], "udp") == 0 ? qvx::proto::protocol::udp : qvx::proto::protocol::tcp;
  qvx::test::standin_agent agent;
  agent.start(argv[1], protocol, static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10)));
  std::thread ender([&] {
    while (!agent.ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&set, &sig);
  ender.detach();
  std::_Exit(agent.ended ? 1 : 0);
}
