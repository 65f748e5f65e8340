#pragma once
// The test server's data side: it acknowledges the endpoints an agent publishes and
// opens a public loopback listener for each TCP-carried endpoint (a UDP socket for
// UDP ones). Each remote client becomes a data channel to the agent that owns the
// endpoint, with 64 KiB of credit each way, relayed with acknowledgements and
// end-of-stream. Runs on a thread of its own; every call is thread-safe.
//
//   qvx::test::test_server server({.record_data = false});
//   qvx::test::test_relay relay(server);
//   ... the agent publishes ...
//   auto ep = relay.wait_for_endpoint();   // its public port
//   connect to 127.0.0.1:ep->remote_port

#include "common/protocol/messages.hpp"
#include "tests/support/test_server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvx::test {

struct relay_options {
  // Credit the relay gives the agent, and takes from it, per channel.
  std::uint32_t window = 65536;
  // The most bytes one DataChannelData from the relay carries.
  std::size_t chunk = 16384;
  // Answer each EndpointStatus with an EndpointStatusAck, as the network's server
  // does (the agent forwards those to its dispatcher).
  bool status_acks = false;
};

class test_relay {
 public:
  // Installs itself as `server`'s message hook; `server` must outlive the relay.
  explicit test_relay(test_server& server, relay_options options = {});
  ~test_relay();
  test_relay(const test_relay&) = delete;
  test_relay& operator=(const test_relay&) = delete;

  // Every acknowledged endpoint, in acknowledgement order.
  std::vector<proto::server_endpoint> endpoints() const;
  // The first acknowledged endpoint from position `from` on; nothing after `limit`.
  std::optional<proto::server_endpoint> wait_for_endpoint(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                                          std::size_t from = 0) const;
  // Data channels open now, and opened so far.
  std::size_t open_channels() const;
  std::size_t channels_opened() const;
  // Waits until `condition` holds (checked on every change); false after `limit`.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Closes every listener and remote connection and joins the thread. Idempotent.
  void stop();

  struct impl;

 private:
  test_server& server_;
  std::shared_ptr<impl> impl_;
};

}  // namespace qvx::test
