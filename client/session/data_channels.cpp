#include "client/session/data_channel_task.hpp"
#include "client/session/endpoints.hpp"
#include "client/session/handlers.hpp"
#include "client/session/socket_addr.hpp"
#include "common/async/task.hpp"
#include "common/debug_format.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

namespace qvx::client {

namespace {
constexpr const char* log_target = "quorvex_client::client";

// "<local_addr>:<local_port>", or the local server of a plugin endpoint.
std::string target_of(const client_state& state, const proto::server_endpoint& ep) {
  if (state.endpoints) {
    if (auto handle = state.endpoints->find(ep.guid)) {
      if (auto port = local_server_port(*handle)) return fmt::format("127.0.0.1:{}", *port);
    }
  }
  return fmt::format("{}:{}", ep.client->local_addr, ep.client->local_port);
}

// Many channels below their own bound can still hold too much together: the one
// holding the most goes, as one past its own bound would, until the session's
// channels are back within the pool's limit.
void shed_largest(client_state& state) {
  while (state.inbound->over_limit()) {
    std::uint32_t id = 0;
    std::shared_ptr<data_channel> largest;
    std::size_t most = 0;
    state.data_channels->for_each([&](std::uint32_t key, const std::shared_ptr<data_channel>& ch) {
      const auto held = ch->queued_bytes();
      if (held > most) {
        most = held;
        id = key;
        largest = ch;
      }
    });
    // What is left is held by channels the server has closed already: it is
    // being written and goes by itself.
    if (!largest) return;
    state.data_channels->erase_if_same(id, largest.get());
    largest->close_with_error(inbound_overflow_text(state.inbound->limit()));
  }
}

bool known_protocol(proto::protocol p) {
  const auto v = static_cast<std::int32_t>(p);
  return v >= static_cast<std::int32_t>(proto::protocol::http) && v <= static_cast<std::int32_t>(proto::protocol::ssh);
}
}  // namespace

void create_data_channel(client_state& state, proto::create_data_channel_with_id msg, const fair_sender& fair) {
  const auto id = msg.channel_id;
  QVX_TRACE(log_target, "Creating data channel {} for endpoint {}", id,
            debug_str(msg.endpoint ? msg.endpoint->guid : std::string()));
  const char* refusal = nullptr;
  if (!msg.endpoint || !msg.endpoint->client) refusal = "Data channel without a local endpoint";
  else if (!state.executor) refusal = "Data channel without a session to run in";
  if (refusal) {
    // Nothing to connect to: tell the server so it does not keep the remote client
    // waiting. The session goes on.
    QVX_ERROR(log_target, "DataChannel {{ channel_id: {} }}: {}", id, refusal);
    proto::message eof{proto::data_channel_eof{id, refusal}};
    (void)fair.try_send(std::move(eof));
    return;
  }
  auto protocol = msg.endpoint->client->local_proto;
  // An unknown protocol is forwarded as TCP.
  if (!known_protocol(protocol)) protocol = proto::protocol::tcp;
  auto [channel, inbound] = data_channel::create(id, data_channel::initial_capacity, state.inbound);
  // A channel that takes an id still in use ends the one it replaces, whose task
  // would otherwise run on unseen by the server.
  if (auto replaced = state.data_channels->insert(id, channel)) replaced->close();
  auto target = target_of(state, *msg.endpoint);
  auto body = run_data_channel(protocol, std::move(target), fair, std::move(channel), std::move(inbound), id,
                               state.data_channels);
  async::task::spawn(state.executor, std::move(body), async::task::placement::same_thread).detach();
}

void end_data_channels(client_state& state) {
  state.unflushed.clear();
  // Whatever the server still had to send on them is lost.
  for (auto& [id, channel] : state.data_channels->take_all()) channel->abort();
}

bool flush_data_channels(client_state& state) {
  if (state.unflushed.empty()) return false;
  // Taken out first: a flush may route nothing, but it may end a task.
  auto channels = std::move(state.unflushed);
  state.unflushed.clear();
  for (const auto& channel : channels) channel->flush();
  // The vector's room is kept for the next burst.
  channels.clear();
  if (state.unflushed.empty()) state.unflushed = std::move(channels);
  return true;
}

void route_channel_data(client_state& state, proto::message msg) {
  std::uint32_t id = 0;
  inbound_data item;
  bool udp = false;
  if (auto* d = msg.get_if<proto::data_channel_data>()) {
    id = d->channel_id;
    item.data = std::move(d->data);
  } else if (auto* u = msg.get_if<proto::data_channel_data_udp>()) {
    udp = true;
    id = u->channel_id;
    item.data = std::move(u->data);
    if (u->socket_addr) {
      auto peer = socket_addr_from_message(*u->socket_addr);
      if (peer) item.peer = *peer;
      else
        QVX_ERROR(log_target, "Invalid socket address for UDP data channel {}: {}", id, peer.error().message());
    }
  } else {
    return;
  }
  auto channel = state.data_channels->find(id);
  if (!channel) {
    QVX_TRACE(log_target, "{}Data channel {} not found, dropping data", udp ? "UDP " : "", id);
    return;
  }
  // Never waits: one channel whose service does not keep up must not hold up the
  // session. The queue holds 16 MiB, more than a server within its credit sends.
  const bool listed = channel->flush_wanted();
  switch (channel->deliver(std::move(item))) {
    case async::try_send_status::sent:
      if (!listed && channel->flush_wanted()) state.unflushed.push_back(std::move(channel));
      if (state.inbound && state.inbound->over_limit()) shed_largest(state);
      return;
    case async::try_send_status::full:
      state.data_channels->erase_if_same(id, channel.get());
      channel->close_with_error(inbound_overflow_text(data_channel::inbound_queue_bytes));
      return;
    case async::try_send_status::closed: break;
  }
  state.data_channels->erase_if_same(id, channel.get());
  QVX_ERROR(log_target, "Error send to {}data channel {}: {}", udp ? "UDP " : "", id, async::send_error_debug);
}

void close_data_channel(client_state& state, const proto::data_channel_eof& msg) {
  // Only a clean end from the server is a clean end for the service: after an
  // error, what the remote client sent may not all be here.
  if (auto channel = state.data_channels->erase(msg.channel_id)) {
    if (msg.error.empty()) channel->close();
    else channel->abort();
  }
  if (msg.error.empty())
    QVX_TRACE(log_target, "Data channel {} closed by server", msg.channel_id);
  else
    QVX_TRACE(log_target, "Data channel {} closed by server with error: {}", msg.channel_id, msg.error);
}

void ack_data_channel(client_state& state, const proto::data_channel_ack& msg) {
  if (auto channel = state.data_channels->find(msg.channel_id)) channel->add_capacity(msg.consumed);
}

namespace {
// Removes the channel's own entry and closes it however the task ends, cancelled
// included, so nothing waits on a channel whose task is gone.
struct channel_release {
  const std::shared_ptr<data_channel>& channel;
  const std::shared_ptr<data_channel_map>& channels;
  std::uint32_t id;
  ~channel_release() {
    if (channels) channels->erase_if_same(id, channel.get());
    channel->release_queued();
    channel->close();
  }
};

const char* exit_text(detail::channel_exit why) {
  switch (why) {
    case detail::channel_exit::service_closed: return "the service closed it";
    case detail::channel_exit::server_closed: return "closed by the server";
    case detail::channel_exit::session_ended: return "the session ended";
    case detail::channel_exit::aborted: return "closed with bytes toward the service lost";
  }
  return "ended";
}
}  // namespace

boost::asio::awaitable<void> run_data_channel(proto::protocol protocol, std::string local_addr, fair_sender fair,
                                              std::shared_ptr<data_channel> channel,
                                              async::bounded_receiver<inbound_data> inbound,
                                              std::uint32_t channel_id, std::shared_ptr<data_channel_map> channels,
                                              data_channel_options options) {
  const channel_release release{channel, channels, channel_id};
  result<detail::channel_exit> outcome;
  if (protocol == proto::protocol::udp)
    outcome = co_await detail::run_udp_channel(local_addr, fair, channel, inbound, options);
  else
    outcome = co_await detail::run_tcp_channel(local_addr, fair, channel, inbound);
  if (outcome) {
    QVX_TRACE(log_target, "DataChannel {{ channel_id: {} }} ended: {}", channel_id, exit_text(*outcome));
    co_return;
  }
  const auto& e = outcome.error();
  QVX_ERROR(log_target, "DataChannel {{ channel_id: {} }}: {}", channel_id, e.report());
  proto::message eof{proto::data_channel_eof{channel_id, e.message()}};
  (void)co_await fair.send(std::move(eof));
}

}  // namespace qvx::client
