#pragma once
// The round-trip test through the tunnel: echo servers published as tcp endpoints,
// measured from outside through the server.

#include "common/async/bounded_channel.hpp"
#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvx::client {

// Measures through the acknowledged echo endpoint; the text to print (the
// "error-measurement" text when nothing could be measured), or an error when the
// endpoint's public address cannot be reached.
boost::asio::awaitable<result<std::string>> run_ping_test(proto::server_endpoint endpoint, bool bare);

// "12.30 µs"-style text of a round-trip time.
std::string format_nanos(std::uint64_t nanos);

// The measurement's settings; the defaults are the command's.
struct ping_settings {
  std::chrono::milliseconds settle{100};  // between starting the echo server and connecting
  int timed_pings = 10;
  // One ping that takes longer counts as failed: a stalled tunnel ends the
  // measurement instead of hanging it.
  std::chrono::milliseconds ping_limit{10000};
  std::chrono::seconds connect_limit{30};
};
using ponger_stop_receiver = async::bounded_receiver<int>;

// An echo server's listener, bound before its port is published, so that nothing
// else can take the port between the publishing and the acknowledgement.
// Move-only; dropping it closes the listener.
class ponger_listener {
 public:
  // Binds a free port on the first address of `host` that takes one (the address
  // the session tries first when it connects the service). Errors: the resolver's,
  // the last bind's, or "could not resolve to any address".
  static result<ponger_listener> bind(const boost::asio::any_io_executor& ex, const std::string& host);
  ponger_listener(ponger_listener&&) noexcept;
  ponger_listener& operator=(ponger_listener&&) noexcept;
  ~ponger_listener();
  std::uint16_t port() const;

  struct impl;

 private:
  friend boost::asio::awaitable<void> start_tcp_ponger(ponger_listener listener, ponger_stop_receiver stop);
  explicit ponger_listener(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

// With `listener`, the echo server serves on it; without, it binds the endpoint's
// local port first.
boost::asio::awaitable<result<std::string>> run_ping_test(proto::server_endpoint endpoint, bool bare,
                                                          ping_settings settings,
                                                          std::optional<ponger_listener> listener);

// The printed result for round-trip samples in nanoseconds (any order).
std::string ping_result_text(std::vector<std::uint64_t> samples, bool bare);

// The echo server: binds `address` ("localhost:<port>") and echoes every
// connection until `stop` is closed (or delivers a value). Task body.
boost::asio::awaitable<void> start_tcp_ponger(std::string address, ponger_stop_receiver stop);
// The same on a listener bound beforehand.
boost::asio::awaitable<void> start_tcp_ponger(ponger_listener listener, ponger_stop_receiver stop);

}  // namespace qvx::client
