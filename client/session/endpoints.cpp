/*
 * Starts the local side of an endpoint the server has acknowledged, and keeps one record per guid
 * in the session's endpoint map. start_endpoint_with checks the guid and looks the protocol up in
 * the settings' registry. With no plugin it reports the endpoint online through the fair queue.
 * With a plugin it spawns a runner fed by bounded command and progress channels and a shared
 * server slot, unless the same configuration already runs. The acknowledgement is then forwarded
 * to the event queue; settings come from a process-wide override that scoped_endpoint_settings
 * installs and restores.
 */
#include "client/session/endpoints.hpp"

#include "client/plugins/web_server.hpp"
#include "client/session/handlers.hpp"
#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "common/protocol/codec.hpp"

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <shared_mutex>

namespace qvx::client {

namespace asio = boost::asio;

namespace {

constexpr const char* log_target = "quorvex_client::client";

std::mutex settings_mutex;
std::optional<endpoint_settings> settings_override;  // guarded by settings_mutex

// An unknown protocol number is served like TCP, which has no plugin.
proto::protocol lookup_protocol(proto::protocol p) noexcept {
  const auto v = static_cast<std::int32_t>(p);
  // Values 0 to 10 are passed through unchanged; 12 or -1, for example, is looked up as tcp.
  return v >= 0 && v <= 10 ? p : proto::protocol::tcp;
}

}  // namespace

endpoint_handle::~endpoint_handle() {
  runner.cancel();
  // Only a record whose command sender is set queues a Break; try_send keeps the destructor from
  // waiting.
  if (commands) {
    proto::break_ b;
    b.guid = guid;
    proto::message msg{std::move(b)};
    (void)commands.try_send(std::move(msg));
  }
}

bool endpoint_handle::running_with(const proto::bytes& config) const {
  if (config_bytes != config) return false;
  if (!runner.done()) return true;
  // A runner that has finished counts as running only if it stored a server that has not failed.
  if (!plugin_server) return false;
  std::shared_lock lock(plugin_server->mutex);
  return plugin_server->server && !plugin_server->server->failed();
}

std::optional<std::uint16_t> local_server_port(const endpoint_handle& handle) {
  if (!handle.plugin_server) return std::nullopt;
  std::shared_lock lock(handle.plugin_server->mutex);
  if (!handle.plugin_server->server) return std::nullopt;
  // Read under the slot's shared lock, as in running_with.
  return handle.plugin_server->server->port();
}


endpoint_settings current_endpoint_settings() {
  std::lock_guard lock(settings_mutex);
  // Returns a copy, so the caller keeps it even after the scope that installed it ends.
  return settings_override ? *settings_override : endpoint_settings{};
}

scoped_endpoint_settings::scoped_endpoint_settings(endpoint_settings settings) {
  std::lock_guard lock(settings_mutex);
  // Each scope keeps what it replaced, so scopes restore correctly only when they end in the
  // reverse order of their creation.
  previous_ = std::move(settings_override);
  settings_override = std::move(settings);
}

scoped_endpoint_settings::~scoped_endpoint_settings() {
  std::lock_guard lock(settings_mutex);
  settings_override = std::move(previous_);
}

asio::awaitable<result<void>> start_endpoint_with(client_state& state, proto::server_endpoint endpoint,
                                                  const fair_sender& fair, const event_sender& events,
                                                  const endpoint_settings& settings) {
  // The guid names files and folders of the local servers: anything but a plain
  // word is refused before it can reach them.
  if (!is_guid_text(endpoint.guid)) {
    QVX_WARN(log_target, "Rejecting EndpointAck with unsafe guid: {}", debug_str(endpoint.guid));
    co_return result<void>{};
  }

  // An ack carrying an error starts nothing but is still forwarded below.
  if (endpoint.error.empty()) {
    if (!endpoint.client) {
      QVX_WARN(log_target, "EndpointAck without endpoint configuration for guid: {}", endpoint.guid);
    } else {
      const auto registry = settings.make_registry();
      auto plugin = registry.find(lookup_protocol(endpoint.client->local_proto));
      if (!plugin) {
        // Nothing runs locally: the endpoint is reported online at once, and a failed send is
        // ignored.
        endpoint.status = "online";
        proto::endpoint_status status;
        static_cast<proto::server_endpoint&>(status) = endpoint;
        proto::message msg{std::move(status)};
        (void)co_await fair.send(std::move(msg));
      } else {
        auto config_bytes = proto::client_endpoint_to_bytes(endpoint.client);
        auto existing = state.endpoints->find(endpoint.guid);
        // A duplicate ack with the same configuration bytes and a live runner leaves the existing
        // record untouched.
        if (existing && existing->running_with(config_bytes)) {
          QVX_DEBUG(log_target, "Endpoint {} already running with the same config, ignoring duplicate start",
                    endpoint.guid);
        } else {
          // Releases this function's reference before the new record replaces the old one.
          existing.reset();
          auto ex = co_await asio::this_coro::executor;
          auto [command_tx, command_rx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
          auto [progress_tx, progress_rx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
          // The slot is shared by the record and the runner.
          auto slot = std::make_shared<plugin_server_slot>();
          auto handle = std::make_shared<endpoint_handle>();
          handle->guid = endpoint.guid;
          handle->config_bytes = std::move(config_bytes);
          handle->plugin_server = slot;
          handle->commands = std::move(command_tx);
          handle->runner = async::task::spawn(
              ex, run_plugin_endpoint(endpoint, state.options, fair, state.config, std::move(plugin),
                                      std::move(command_rx), std::move(progress_tx), std::move(progress_rx),
                                      std::move(slot), settings.runner));
          // A record for the same guid (another configuration, or a failed
          // runner) is replaced, which stops what it ran.
          auto replaced = state.endpoints->insert(endpoint.guid, std::move(handle));
          // Destroying the replaced record cancels its runner and queues its Break.
          replaced.reset();
        }
      }
    }
  }

  proto::endpoint_ack ack;
  static_cast<proto::server_endpoint&>(ack) = std::move(endpoint);
  proto::message msg{std::move(ack)};
  // Named before the comparison: GCC 12 miscompiles a co_await inside one.
  const auto sent = co_await events.send(std::move(msg));
  // Only a failed event send is an error; a refused guid or a missing plugin still returns
  // success.
  if (sent != async::send_status::sent) co_return error("Can't send EndpointAck event");
  co_return result<void>{};
}

asio::awaitable<result<void>> start_endpoint(client_state& state, proto::server_endpoint endpoint,
                                             const fair_sender& fair, const event_sender& events) {
  // The settings are copied once, so a scope that ends during this start does not change it.
  const auto settings = current_endpoint_settings();
  auto outcome = co_await start_endpoint_with(state, std::move(endpoint), fair, events, settings);
  co_return outcome;
}

}  // namespace qvx::client
