// The client task: one transport for the task's life, one control session after
// another, a randomised exponential delay between failed ones, and the one place
// that tells the dispatcher a working connection was lost.

#include "client/session/reconnect.hpp"

#include "client/l10n/l10n.hpp"
#include "client/session/endpoints.hpp"
#include "client/session/handlers.hpp"
#include "common/log.hpp"
#include "common/transport/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qvx::client {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto target = session_log_target;

awaitable<void> timer_sleep(std::chrono::nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

awaitable<bool> report(const event_sender& events, proto::message m) {
  const auto status = co_await events.send(std::move(m));
  co_return status == async::send_status::sent;
}

void empty_maps(client_state& state) {
  state.endpoints->clear();
  end_data_channels(state);
}

}  // namespace

awaitable<result<void>> reconnect_loop_with(session_options options, shared_config_ptr config,
                                            command_receiver commands, event_sender events, reconnect_hooks hooks) {
  if (!hooks.now) hooks.now = steady_now;
  if (!hooks.sleep) hooks.sleep = timer_sleep;

  auto transport = config->read([](const client_config& c) { return build_transport(c.transport); });
  if (!transport) co_return std::move(transport.error()).context("Failed to create Websocket client");

  client_state state;
  state.options = std::move(options);
  state.config = std::move(config);
  state.transport = *transport;
  // Data-channel tasks run beside the session, each on a strand of this executor.
  state.executor = co_await asio::this_coro::executor;

  auto started = hooks.now();
  reconnect_backoff backoff(hooks.random);
  backoff.reset();

  proto::message connecting{proto::connect_state{proto::connect_state_value::connecting}};
  const bool sent_connecting = co_await report(events, std::move(connecting));
  if (!sent_connecting) co_return error("Can't send Connecting event");

  for (;;) {
    if (hooks.before_session) hooks.before_session(state);
    auto via = state.transport;
    auto outcome = co_await run_control_session(state, std::move(via), commands, events, hooks.tuning);
    if (outcome) {
      empty_maps(state);
      co_return result<void>{};
    }
    if (events.receiver_gone()) {
      // Nobody is left to report to or to work for.
      empty_maps(state);
      co_return result<void>{};
    }
    if (state.connected) {
      proto::error lost;
      lost.kind = proto::error_kind::handshake_failed;
      lost.message = l10n::localize_plain(l10n::key::error_network);
      proto::message lost_msg{std::move(lost)};
      const bool sent_lost_msg = co_await report(events, std::move(lost_msg));
      if (!sent_lost_msg) co_return error("Can't send Error event");
      proto::message disconnected{proto::connect_state{proto::connect_state_value::disconnected}};
      const bool sent_disconnected = co_await report(events, std::move(disconnected));
      if (!sent_disconnected) co_return error("Can't send Disconnected event");
      proto::message again{proto::connect_state{proto::connect_state_value::connecting}};
      const bool sent_again = co_await report(events, std::move(again));
      if (!sent_again) co_return error("Can't send Connecting event");
      state.connected = false;
    }
    empty_maps(state);
    if (hooks.now() - started > std::chrono::seconds(3)) backoff.reset();
    const auto delay = backoff.next();
    QVX_WARN(target, "{}. Retry in {}", outcome.error().joined(), debug_duration(delay));
    co_await hooks.sleep(delay);
    started = hooks.now();
  }
}

awaitable<result<void>> reconnect_loop(session_options options, shared_config_ptr config, command_receiver commands,
                                       event_sender events) {
  co_return co_await reconnect_loop_with(std::move(options), std::move(config), std::move(commands),
                                         std::move(events), reconnect_hooks{});
}

awaitable<void> run_client_task(session_options options, shared_config_ptr config, command_receiver commands,
                                event_sender events) {
  auto r = co_await reconnect_loop(std::move(options), std::move(config), std::move(commands), std::move(events));
  if (!r) QVX_ERROR("quorvex_client::base", "Error running client: {}", r.error().message());
}

}  // namespace qvx::client
