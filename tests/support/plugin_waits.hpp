#pragma once
// Bounded waits of the plugin tests: a condition outside any io_context (a process
// gone, a file written) that becomes true, and the EndpointStatus that the test
// server received for one endpoint.

#include "tests/support/test_server.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace qvx::test {

// Polls `condition` every 10 ms; false when it still fails after `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::function<bool(const received_message&)> endpoint_status_is(std::string guid, std::string status) {
  return [guid = std::move(guid), status = std::move(status)](const received_message& r) {
    const auto* s = r.message.get_if<proto::endpoint_status>();
    return s && s->guid == guid && s->status == status;
  };
}

}  // namespace qvx::test
