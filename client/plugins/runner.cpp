/*
 * Drives one plugin endpoint from acknowledgement to a listening server, reporting each stage to
 * the peer through the fair sender. The runner spawns a detached progress forwarder, announces
 * "waiting", runs setup then publish, and polls the local port until it listens, the program fails
 * or the start limit passes. Only a listening server is stored in the shared slot before "online"
 * is sent.
 */
#include "client/plugins/runner.hpp"

#include "client/l10n/l10n.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "common/port_check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace qvx::client {

namespace asio = boost::asio;

namespace {

constexpr const char* log_target = "quorvex_client::client";

asio::awaitable<void> send_status(const fair_sender& fair, const proto::server_endpoint& endpoint) {
  proto::endpoint_status status;
  // Assigning through the base-class reference copies every server_endpoint field, status
  // included, into the status message; the send result is ignored.
  static_cast<proto::server_endpoint&>(status) = endpoint;
  proto::message msg{std::move(status)};
  (void)co_await fair.send(std::move(msg));
}

asio::awaitable<void> report_failure(const fair_sender& fair, const std::string& guid, const error& failure) {
  // The log gets the joined text of the whole error, the peer only message(), tagged
  // publish_failed with the guid.
  QVX_ERROR(log_target, "Error handling endpoint {}: {}", guid, failure.joined());
  proto::error e;
  e.kind = proto::error_kind::publish_failed;
  e.message = failure.message();
  e.guid = guid;
  proto::message msg{std::move(e)};
  (void)co_await fair.send(std::move(msg));
}

}  // namespace

bool progress_throttle::admit(const proto::progress_info& p, time_point now) {
  // Only updates strictly between zero and total are limited: with the last admitted at 0 s, 40 of
  // 100 at 0.5 s is dropped and at 1.2 s admitted, while 0 or 100 of 100 always passes and
  // restarts the second.
  const bool intermediate = p.current != 0 && p.current < p.total;
  if (intermediate && now - last_ < std::chrono::seconds(1)) return false;
  last_ = now;
  return true;
}

asio::awaitable<void> forward_plugin_progress(proto::server_endpoint endpoint, std::string guid, fair_sender fair,
                                              progress_receiver progress_rx, runner_settings settings) {
  progress_throttle throttle(settings.now());
  for (;;) {
    auto msg = co_await progress_rx.recv();
    // recv yields nothing once every progress sender is gone; the offline status is then sent from
    // this task's own endpoint copy.
    if (!msg) {
      endpoint.status = "offline";
      co_await send_status(fair, endpoint);
      co_return;
    }
    if (auto* p = msg->get_if<proto::progress>()) {
      // Progress gets the endpoint's guid before throttling; other messages are forwarded
      // unthrottled.
      p->guid = guid;
      if (!throttle.admit(*p, settings.now())) continue;
    }
    (void)co_await fair.send(std::move(*msg));
  }
}

asio::awaitable<void> run_plugin_endpoint(proto::server_endpoint endpoint, session_options options,
                                          fair_sender fair, shared_config_ptr config, plugin_ptr plugin,
                                          plugin_command_receiver commands, progress_sender progress,
                                          progress_receiver progress_rx, plugin_server_ptr plugin_server,
                                          runner_settings settings) {
  auto ex = co_await asio::this_coro::executor;
  const std::string guid = endpoint.guid;
  // The forwarder outlives the runner: it reports "offline" once the server that
  // the runner started (and every other holder of a progress sender) is gone.
  async::task::spawn(ex, forward_plugin_progress(endpoint, guid, fair, std::move(progress_rx), settings)).detach();

  endpoint.status = "waiting";
  co_await send_status(fair, endpoint);

  auto setup = co_await plugin->setup(config, options, commands, progress);
  if (!setup) {
    auto failure = std::move(setup.error()).context("Failed to setup plugin");
    co_await report_failure(fair, guid, failure);
    co_return;
  }

  auto published = co_await plugin->publish(endpoint, config, options, progress);
  if (!published) {
    auto failure = std::move(published.error()).context("Failed to publish plugin service");
    co_await report_failure(fair, guid, failure);
    co_return;
  }
  std::optional<subprocess_handle> server(std::move(*published));
  const auto started = settings.now();

  for (;;) {
    auto taken = check_tcp_port("127.0.0.1", server->port());
    if (!taken) {
      server.reset();
      auto failure = std::move(taken.error()).context("Check port availability");
      co_await report_failure(fair, guid, failure);
      co_return;
    }
    if (*taken) {
      {
        // The writer lock keeps the session's readers from seeing the slot mid-change.
        std::unique_lock lock(plugin_server->mutex);
        plugin_server->server.reset();
        plugin_server->server.emplace(std::move(*server));
      }
      server.reset();
      break;
    }
    // No error is sent here, so the failure is not reported twice.
    if (server->failed()) {
      // The program ended before it listened; it has reported that itself.
      co_return;
    }
    // Elapsed time counts from after publish returned; with a 200 ms step and a 10 s limit, about
    // fifty checks run before the start error is sent.
    if (settings.now() - started > settings.start_limit) {
      server.reset();
      error failure(l10n::localize_plain(l10n::key::error_start_server));
      co_await report_failure(fair, guid, failure);
      co_return;
    }
    QVX_DEBUG(log_target, "Waiting for server to start on port {}", server->port());
    asio::steady_timer timer(ex, settings.step);
    co_await timer.async_wait(asio::use_awaitable);
  }

  endpoint.status = "online";
  co_await send_status(fair, endpoint);
}

}  // namespace qvx::client
