#pragma once
// A stand-in for the agent's control session: hello, one EndpointStart, then the
// data-channel messages go to the agent's own handlers and tasks and the fair queue
// goes to the server, until the connection ends. It pins the data path and the
// relay on their own in tests, and drives them in the tunnel benchmarks. Runs on a
// thread of its own.

#include "client/session/client_state.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qvx::test {

struct standin_agent {
  boost::asio::io_context io;
  // Waits on the project's own signals are not work the io_context counts.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  client::client_state state;
  std::atomic<bool> acked{false};
  std::atomic<bool> ended{false};

  standin_agent();
  ~standin_agent();

  // One session against "127.0.0.1:port" publishing 127.0.0.1:local_port.
  void start(std::string host_port, proto::protocol protocol, std::uint16_t local_port);
};

}  // namespace qvx::test
