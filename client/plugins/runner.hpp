#pragma once
// The runner of one plugin endpoint and the forwarder of its progress.
//
// Status sequence the server sees for one endpoint: "waiting"; then "online" (the
// server listens), or an Error of kind PublishFailed, or nothing (the server
// program failed and said so itself); finally "offline" once the endpoint's last
// progress sender is gone.

#include "client/plugins/plugin.hpp"
#include "common/fair_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace qvx::client {

// Timings of the runner and the forwarder; the defaults are the product's.
struct runner_settings {
  using clock = std::chrono::steady_clock;
  // Pause between two checks of the server's port.
  std::chrono::milliseconds step{1000};
  // How long the server may take to listen; strictly more is a failure.
  std::chrono::milliseconds start_limit{60000};
  // Null: the steady clock.
  std::function<clock::time_point()> now_fn;

  clock::time_point now() const { return now_fn ? now_fn() : clock::now(); }
};

// At most one intermediate progress report per second: the first (current 0) and
// the last (current at or above total) of every operation always pass.
class progress_throttle {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  explicit progress_throttle(time_point now) : last_(now - std::chrono::seconds(1)) {}
  // True when the report goes out; then it becomes the last forwarded one. A clock
  // that went backwards counts as no time passed.
  bool admit(const proto::progress_info& p, time_point now);

 private:
  time_point last_;
};

// Takes one plugin endpoint from acknowledgement to a listening local server:
// "waiting", setup, publish, then a port check every step until the server listens
// ("online", its handle stored in `plugin_server`), its program fails (quiet end),
// or the start limit passes. Failures are logged and reported to the server as
// PublishFailed; none of them reaches the session. Cancelled at any wait: what it
// holds is released, a started but not yet stored server included (which stops it).
boost::asio::awaitable<void> run_plugin_endpoint(proto::server_endpoint endpoint, session_options options,
                                                 fair_sender fair, shared_config_ptr config, plugin_ptr plugin,
                                                 plugin_command_receiver commands, progress_sender progress,
                                                 progress_receiver progress_rx, plugin_server_ptr plugin_server,
                                                 runner_settings settings);

// Relays the endpoint's progress reports (guid set, throttled) and errors to the
// server until every progress sender is gone, then reports "offline".
boost::asio::awaitable<void> forward_plugin_progress(proto::server_endpoint endpoint, std::string guid,
                                                     fair_sender fair, progress_receiver progress_rx,
                                                     runner_settings settings);

}  // namespace qvx::client
