// Opening a control session: which server, the hello, the acknowledgement and
// redirects. The loop that follows lives in message_loop.cpp.

#include "client/session/session.hpp"

#include "common/debug_format.hpp"
#include "common/idle_memory.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/protocol/debug_forms.hpp"
#include "common/transport/websocket.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qvx::client {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
constexpr auto target = session_log_target;

// Redirects followed in one attempt. A server that keeps redirecting (to itself,
// say) would otherwise have the agent connect again and again without a pause.
constexpr int max_redirects = 10;

socket_options control_socket_options() {
  socket_options o;
  o.keepalive = std::pair<std::uint64_t, std::uint64_t>{20, 8};
  o.priority = 0;
  o.low_latency = true;
  return o;
}
}  // namespace

result<std::string> server_host_and_port(const client_config& config) {
  const auto host = config.server.host();
  if (host.empty()) return error("Failed to get host");
  // A port equal to the scheme's default is not kept by the parsed URL, so http
  // without a port goes to 443 as well.
  const std::uint16_t port = config.server.port().value_or(443);
  return result<std::string>(boost::system::in_place_value, fmt::format("{}:{}", host, port));
}

result<std::string> local_host_name() {
  const long limit = ::sysconf(_SC_HOST_NAME_MAX);
  const std::size_t n = limit >= 256 ? static_cast<std::size_t>(limit) : 255;
  std::vector<char> buffer(n + 1, '\0');
  if (::gethostname(buffer.data(), n) != 0) return error(std::error_code(errno, std::system_category()));
  return result<std::string>(boost::system::in_place_value, utf8_lossy(std::string_view(buffer.data())));
}

proto::agent_info build_hello(const client_state& state, std::string server_text, std::string host_name) {
  proto::agent_info hello;
  hello.agent_id = state.config->read([](const client_config& c) { return c.agent_id; });
  hello.token = state.config->read([](const client_config& c) { return c.token.value_or(std::string()); });
  hello.hostname = std::move(host_name);
  hello.version = agent_version;
  hello.gui = state.options.gui;
  hello.platform = std::string(platform_name());
  hello.hwid = state.config->read([](const client_config& c) { return get_hwid(c); });
  hello.server_host_and_port = std::move(server_text);
  if (state.options.login) {
    hello.email = state.options.login->email;
    hello.password = state.options.login->password;
  }
  hello.secondary = state.options.secondary;
  hello.transient = state.options.transient;
  hello.is_service = state.options.is_service;
  return hello;
}

awaitable<result<websocket_connection>> connect_control_channel(client_state& state,
                                                                std::shared_ptr<const websocket_transport> transport,
                                                                std::string server_text) {
  std::string lookup = server_text;
  auto address = co_await resolve_address(std::move(lookup));
  if (!address) co_return std::move(address.error()).context("Failed to resolve server address");
  connect_target where{server_text, unix_tcp_addr{*address}};
  auto conn = co_await websocket_connect(std::move(transport), std::move(where));
  if (!conn) co_return std::move(conn.error()).context("Failed to connect control channel to " + server_text);
  state.connected = true;
  conn->tune_socket(control_socket_options());
  co_return std::move(*conn);
}

awaitable<result<void>> send_hello(client_state& state, websocket_connection& conn, std::string server_text) {
  auto host = local_host_name();
  if (!host) co_return host.error();
  proto::agent_hello hello{build_hello(state, std::move(server_text), std::move(*host))};
  QVX_DEBUG(target, "Sending hello: {}", proto::debug_form(static_cast<const proto::agent_info&>(hello)));
  proto::message m{std::move(hello)};
  auto sent = co_await conn.send(std::move(m));
  if (!sent) co_return std::move(sent.error()).context("Failed to send hello message");
  co_return result<void>{};
}

awaitable<result<ack_outcome>> read_ack(client_state& state, websocket_connection& conn,
                                        const event_sender& events) {
  QVX_DEBUG(target, "Reading ack");
  auto answer = co_await conn.recv();
  if (!answer) co_return std::move(answer.error()).context("Failed to read ack message");
  if (!*answer) co_return error("Connection closed while reading ack message");
  proto::message& m = **answer;
  if (auto* ack = m.get_if<proto::agent_ack>()) {
    if (!ack->token.empty()) {
      auto saved = state.config->write([&](client_config& c) -> result<void> {
        c.token = ack->token;
        return save_config(c);  // writes nothing in read-only mode
      });
      if (!saved) co_return std::move(saved.error()).context("Write config");
    }
    co_return ack_outcome{};
  }
  if (auto* r = m.get_if<proto::redirect>()) {
    QVX_DEBUG(target, "Redirecting to {}", r->host_and_port);
    co_return ack_outcome{r->host_and_port};
  }
  if (auto* e = m.get_if<proto::error>()) {
    const auto kind = static_cast<std::int32_t>(e->kind);
    proto::message copy = m;
    const auto status = co_await events.send(std::move(copy));
    if (status != async::send_status::sent) co_return error("Can't send server error event");
    co_return error(fmt::format("Error: {}", kind));
  }
  co_return error("Unexpected ack message: " + proto::debug_form(m));
}

awaitable<result<void>> run_control_session(client_state& state, std::shared_ptr<const websocket_transport> transport,
                                            command_receiver& commands, const event_sender& events,
                                            const session_tuning& tuning) {
  auto text = state.config->read([](const client_config& c) { return server_host_and_port(c); });
  if (!text) co_return text.error();
  std::string server_text = std::move(*text);
  int redirects = 0;
  for (;;) {
    auto via = transport;
    std::string to = server_text;
    auto conn = co_await connect_control_channel(state, std::move(via), std::move(to));
    if (!conn) co_return conn.error();
    if (tuning.io_limit) conn->set_io_limits(*tuning.io_limit, *tuning.io_limit);
    std::string announced = server_text;
    if (auto sent = co_await send_hello(state, *conn, std::move(announced)); !sent) co_return sent.error();
    auto ack = co_await read_ack(state, *conn, events);
    if (!ack) co_return ack.error();
    if (ack->redirect) {
      // A failed attempt like a lost connection: the reconnect loop reports it, logs
      // the target (WARN) and waits its backoff before it starts again.
      if (redirects == max_redirects)
        co_return error(fmt::format("Too many redirects ({}), the last to {}", max_redirects, *ack->redirect));
      ++redirects;
      // This session only: the next one starts from the configured server again.
      // The connection goes without a closing handshake.
      server_text = std::move(*ack->redirect);
      continue;
    }
    QVX_DEBUG(target, "Control channel established");
    // Connecting (the TLS handshake, the roots) leaves freed heap and touched code
    // behind that an agent idling for days would keep for nothing.
    release_idle_memory();
    proto::message connected{proto::connect_state{proto::connect_state_value::connected}};
    const auto status = co_await events.send(std::move(connected));
    if (status != async::send_status::sent) co_return error("Can't send Connected event");
    co_return co_await run_message_loop(state, std::move(*conn), commands, events, tuning);
  }
}

}  // namespace qvx::client
