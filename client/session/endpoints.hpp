#pragma once
// The session's record of one running plugin endpoint, and how endpoints start.

#include "client/plugins/plugin.hpp"
#include "client/plugins/runner.hpp"
#include "client/session/client_state.hpp"
#include "common/async/task.hpp"
#include "common/fair_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::client {

// Dropping the record stops the endpoint: the runner is cancelled, a Break goes
// into its command queue (without waiting; dropped when the queue is full or
// closed), and the record's share of the server slot is released, which stops the
// local server once the runner has let go of its share too. The runner is never
// waited for.
struct endpoint_handle {
  std::string guid;
  proto::bytes config_bytes;  // encoding of the endpoint's configuration
  plugin_server_ptr plugin_server;
  plugin_command_sender commands;
  async::task runner;

  endpoint_handle() = default;
  endpoint_handle(endpoint_handle&&) noexcept = default;
  endpoint_handle& operator=(endpoint_handle&&) = delete;
  ~endpoint_handle();

  // The same configuration is up or still coming up: its runner works, or it has
  // finished with a server stored that has not failed.
  bool running_with(const proto::bytes& config) const;
};

// The local port of the endpoint's running server, once it listens.
std::optional<std::uint16_t> local_server_port(const endpoint_handle& handle);

// What endpoint starts use besides the session's state. The standard settings
// come from the built-in registry and the product's timings; tests install their
// own for a scope.
struct endpoint_settings {
  std::function<plugin_registry()> registry;  // null: plugin_registry::standard
  runner_settings runner;
  plugin_registry make_registry() const { return registry ? registry() : plugin_registry::standard(); }
};

// The settings in force (the standard ones unless a scope overrides them).
endpoint_settings current_endpoint_settings();

class scoped_endpoint_settings {
 public:
  explicit scoped_endpoint_settings(endpoint_settings settings);
  ~scoped_endpoint_settings();
  scoped_endpoint_settings(const scoped_endpoint_settings&) = delete;
  scoped_endpoint_settings& operator=(const scoped_endpoint_settings&) = delete;

 private:
  std::optional<endpoint_settings> previous_;
};

// start_endpoint with explicit settings; the session's handler calls it with
// current_endpoint_settings().
boost::asio::awaitable<result<void>> start_endpoint_with(client_state& state, proto::server_endpoint endpoint,
                                                         const fair_sender& fair, const event_sender& events,
                                                         const endpoint_settings& settings);

}  // namespace qvx::client
