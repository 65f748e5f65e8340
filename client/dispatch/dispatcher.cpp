#include "client/dispatch/dispatcher.hpp"

#include "client/config_commands.hpp"
#include "client/dispatch/credentials.hpp"
#include "client/dispatch/publish_target.hpp"
#include "client/dispatch/render.hpp"
#include "client/l10n/l10n.hpp"
#include "client/ping.hpp"
#include "client/session/handlers.hpp"
#include "client/terminal_text.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/protocol/debug_forms.hpp"
#include "common/protocol/text_forms.hpp"
#include "common/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>

namespace qvx::client {
namespace {

constexpr std::string_view log_target = "quorvex_client::base";
constexpr std::string_view ping_target = "quorvex_client::ping";
// How long a finished command waits for the session to close its connection.
constexpr std::chrono::milliseconds client_end_limit{1000};

// The commands that refuse to start without a token and a usable transport.
bool needs_connection_check(command_kind k) {
  switch (k) {
    case command_kind::start: case command_kind::stop: case command_kind::brk:
    case command_kind::register_: case command_kind::publish: case command_kind::unpublish:
    case command_kind::ls: case command_kind::clean: case command_kind::upgrade:
      return true;
    default:
      return false;
  }
}

bool is_session_command(command_kind k) {
  switch (k) {
    case command_kind::run: case command_kind::ping: case command_kind::login:
      return true;
    default:
      return needs_connection_check(k);
  }
}

session_options options_for(const command& cmd) {
  session_options o;
  o.transient = cmd.kind == command_kind::ping;
  o.secondary = cmd.kind != command_kind::run && cmd.kind != command_kind::publish;
  if (const auto* r = std::get_if<run_args>(&cmd.args)) o.is_service = r->run_as_service;
  return o;
}

// A guid message of kind T for the command's GUID argument.
template <class T>
proto::message guid_message(const command& cmd) {
  T m;
  if (const auto* g = std::get_if<guid_args>(&cmd.args)) m.guid = g->guid;
  return proto::message(std::move(m));
}

// What a handled event means for the command.
enum class step { go_on, done };

// One measurement of `ping`, run as a task of its own so that the dispatcher goes on
// taking the session's events meanwhile; its result comes back on `results`.
boost::asio::awaitable<void> measure_ponger(proto::server_endpoint endpoint, bool bare, ping_settings settings,
                                            std::optional<ponger_listener> listener,
                                            async::bounded_sender<result<std::string>> results) {
  auto text = co_await run_ping_test(std::move(endpoint), bare, settings, std::move(listener));
  // One measurement at a time and room for one result: never full.
  (void)results.try_send(std::move(text));
}

class session_loop {
 public:
  // `doorbell` is the event queue's signal; finished measurements ring it too.
  session_loop(const command& cmd, const command_sender& commands, console& out,
               boost::asio::any_io_executor ex, std::shared_ptr<async::notify> doorbell, ping_settings ping)
      : cmd_(cmd), commands_(commands), out_(out), ex_(std::move(ex)), ping_(ping) {
    auto [tx, rx] = async::make_bounded_channel<result<std::string>>(1, async::channel_wakeups{std::move(doorbell), {}});
    results_tx_ = std::move(tx);
    results_rx_ = std::move(rx);
  }

  // A measurement runs or waits for its turn.
  bool measuring() const noexcept { return static_cast<bool>(measuring_) || !waiting_.empty(); }

  // The result of the measurement that has just finished, if any.
  std::optional<result<std::string>> take_measurement() { return results_rx_.try_recv(); }

  // Prints a finished measurement and starts the next one.
  result<step> on_measured(result<std::string> text) {
    measuring_ = async::task{};
    out_.release_spinner();
    if (!text) return text.error();
    out_.print_line(*text);
    if (--pongers_remaining_ <= 0) return step::done;
    start_measurement();
    return step::go_on;
  }

  boost::asio::awaitable<result<step>> handle(proto::message m) {
    if (const auto* cs = m.get_if<proto::connect_state>()) {
      // Any value but these two counts as connecting.
      const bool is_connected = cs->value == proto::connect_state_value::connected;
      connected_ = is_connected;
      if (is_connected || cs->value == proto::connect_state_value::disconnected) {
        out_.clear_spinner();
      } else {
        out_.show_spinner(l10n::localize_plain(l10n::key::connecting));
      }
      if (!is_connected) co_return step::go_on;
      auto sent = co_await on_connected();
      co_return sent;
    }
    if (auto* ack = m.get_if<proto::endpoint_ack>()) {
      auto handled = co_await on_endpoint_ack(std::move(*ack));
      co_return handled;
    }
    if (const auto* e = m.get_if<proto::error>()) co_return on_error(*e);
    if (const auto* u = m.get_if<proto::upgrade_available>()) {
      auto handled = co_await on_upgrade(*u);
      co_return handled;
    }
    if (const auto* p = m.get_if<proto::progress>()) {
      auto r = out_.progress(*p);
      if (!r) co_return r.error();
      co_return step::go_on;
    }
    if (const auto* list = m.get_if<proto::endpoint_list_ack>()) {
      if (list->endpoints.empty())
        out_.print_line(l10n::localize_plain(l10n::key::no_registered_services));
      else
        out_.print_line(format_listing(list->endpoints, out_.options().colour));
      co_return done_unless_run();
    }
    if (m.is<proto::endpoint_clear_ack>()) {
      out_.print_line(l10n::localize_plain(l10n::key::all_services_removed));
      co_return done_unless_run();
    }
    if (const auto* s = m.get_if<proto::endpoint_stop_ack>()) {
      out_.print_line(terminal_safe(l10n::localize(l10n::key::service_stopped, {{"guid", s->guid}})));
      co_return done_if_unpublish();
    }
    if (const auto* r = m.get_if<proto::endpoint_remove_ack>()) {
      out_.print_line(terminal_safe(l10n::localize(l10n::key::service_removed, {{"guid", r->guid}})));
      co_return done_if_unpublish();
    }
    QVX_DEBUG(log_target, "Unhandled message: {}", proto::log_form(m));
    co_return step::go_on;
  }

  // Whether the command's failure asked the session to stop (a fatal Error).
  bool stop_sent() const noexcept { return stop_sent_; }
  // The session last reported Connected: it has a connection to close in order.
  bool connected() const noexcept { return connected_; }

 private:
  step done_unless_run() const { return cmd_.kind == command_kind::run ? step::go_on : step::done; }
  step done_if_unpublish() const { return cmd_.kind == command_kind::unpublish ? step::done : step::go_on; }

  boost::asio::awaitable<result<void>> send(proto::message m) {
    const auto status = co_await commands_.send(std::move(m));
    if (status == async::send_status::closed)
      co_return error(std::string(async::to_string(async::send_status::closed)));
    co_return result<void>{};
  }

  boost::asio::awaitable<result<step>> on_connected() {
    if (cmd_.kind == command_kind::ping) {
      auto published = co_await publish_pongers();
      co_return published;
    }
    if (cmd_.kind == command_kind::login) {
      out_.print_line(l10n::localize_plain(l10n::key::client_authorized));
      co_return step::done;
    }
    auto msg = command_message();
    if (!msg) co_return msg.error();
    if (*msg) {
      auto sent = co_await send(std::move(**msg));
      if (!sent) co_return sent.error();
    }
    co_return step::go_on;
  }

  // The message of the command for each Connected; none for break and upgrade.
  result<std::optional<proto::message>> command_message() const {
    std::optional<proto::message> msg;
    switch (cmd_.kind) {
      case command_kind::run: msg = proto::message(proto::endpoint_start_all{}); break;
      case command_kind::start: msg = guid_message<proto::endpoint_guid_start>(cmd_); break;
      case command_kind::stop: msg = guid_message<proto::endpoint_stop>(cmd_); break;
      case command_kind::unpublish: msg = guid_message<proto::endpoint_remove>(cmd_); break;
      case command_kind::ls: msg = proto::message(proto::endpoint_list{}); break;
      case command_kind::clean: msg = proto::message(proto::endpoint_clear{}); break;
      case command_kind::register_:
      case command_kind::publish: {
        // Built anew each time: the name may resolve differently after a reconnect.
        auto ep = parse_publish_target(std::get<publish_args>(cmd_.args));
        if (!ep) return ep.error();
        proto::endpoint_start start;
        static_cast<proto::client_endpoint&>(start) = std::move(*ep);
        msg = proto::message(std::move(start));
        break;
      }
      default: break;  // break, upgrade: nothing to ask
    }
    return msg;
  }

  boost::asio::awaitable<result<step>> publish_pongers() {
    const auto& args = std::get<ping_args>(cmd_.args);
    const std::int32_t count = args.num.value_or(1);
    pongers_remaining_ = count;
    // What the previous connection published is gone with it.
    listeners_.clear();
    waiting_.clear();
    for (std::int32_t i = 0; i < count; ++i) {
      // The echo server's port is bound now and held until its acknowledgement, so
      // nothing can take it in between.
      auto listener = ponger_listener::bind(ex_, "localhost");
      if (!listener) co_return std::move(listener.error()).context("Failed to find free TCP port");
      const std::uint16_t port = listener->port();
      listeners_.insert_or_assign(port, std::move(*listener));
      QVX_DEBUG(ping_target, "Publishing TCP service on port {}", port);
      proto::endpoint_start start;
      start.local_proto = proto::protocol::tcp;
      start.local_addr = "localhost";
      start.local_port = port;
      start.description = "TCP Ponger";
      proto::message msg(std::move(start));
      auto sent = co_await send(std::move(msg));
      if (!sent) co_return sent.error();
    }
    co_return step::go_on;
  }

  boost::asio::awaitable<result<step>> on_endpoint_ack(proto::server_endpoint ack) {
    if (ack.status != "online") co_return step::go_on;
    if (cmd_.kind == command_kind::run || cmd_.kind == command_kind::publish) {
      const auto text = proto::display_server_endpoint(ack);
      const auto key = ack.error.empty() ? l10n::key::service_published : l10n::key::service_error;
      out_.print_line(terminal_safe(l10n::localize(key, {{"endpoint", text}})));
      co_return step::go_on;
    }
    if (cmd_.kind == command_kind::register_) {
      out_.print_line(terminal_safe(
          l10n::localize(l10n::key::service_registered, {{"endpoint", proto::display_server_endpoint(ack)}})));
      co_return step::done;
    }
    if (cmd_.kind != command_kind::ping) co_return step::go_on;
    // Measured one after another, in the order of their acknowledgements.
    waiting_.push_back(std::move(ack));
    start_measurement();
    co_return step::go_on;
  }

  void start_measurement() {
    if (measuring_ || waiting_.empty()) return;
    proto::server_endpoint next = std::move(waiting_.front());
    waiting_.pop_front();
    std::optional<ponger_listener> listener;
    if (next.client) {
      auto held = listeners_.extract(static_cast<std::uint16_t>(next.client->local_port));
      if (!held.empty()) listener = std::move(held.mapped());
    }
    out_.show_spinner(l10n::localize_plain(l10n::key::measuring_speed));
    const bool bare = std::get<ping_args>(cmd_.args).bare;
    measuring_ = async::task::spawn(
        ex_, measure_ponger(std::move(next), bare, ping_, std::move(listener), results_tx_));
  }

  result<step> on_error(const proto::error& e) {
    const auto kind = static_cast<std::int32_t>(e.kind);
    if (kind >= 2 && kind <= 8) {
      out_.eprint_line(terminal_safe(e.message));
      return step::go_on;
    }
    // The session is asked to end in order; the error ends the command either way.
    proto::message stop(proto::stop{});
    stop_sent_ = commands_.try_send(std::move(stop)) == async::try_send_status::sent;
    return error(e.message);
  }

  boost::asio::awaitable<result<step>> on_upgrade(const proto::upgrade_available& u) {
    if (cmd_.kind == command_kind::run || cmd_.kind == command_kind::publish) {
      out_.eprint_line(terminal_safe(l10n::localize(l10n::key::upgrade_available, {{"version", u.version}})));
    } else if (cmd_.kind == command_kind::upgrade) {
      proto::message order(proto::perform_upgrade{u.version});
      auto sent = co_await send(std::move(order));
      if (!sent) co_return std::move(sent.error()).context("Failed to send upgrade message");
    }
    co_return step::go_on;
  }

  const command& cmd_;
  const command_sender& commands_;
  console& out_;
  boost::asio::any_io_executor ex_;
  ping_settings ping_;
  std::int32_t pongers_remaining_ = 0;
  // ping: echo listeners by port until their acknowledgement, acknowledged echo
  // services not measured yet, the measurement running, and where it reports.
  std::map<std::uint16_t, ponger_listener> listeners_;
  std::deque<proto::server_endpoint> waiting_;
  async::task measuring_;
  async::bounded_sender<result<std::string>> results_tx_;
  async::bounded_receiver<result<std::string>> results_rx_;
  bool stop_sent_ = false;
  bool connected_ = false;
};

// After the final Stop: waits, at most `limit`, until the client task has let go of
// its event sender, so its session closes the connection in order (the server sees a
// Close frame) before the process ends. What the task still reports is discarded; a
// task that does not end in time is left behind.
boost::asio::awaitable<void> await_client_end(event_receiver& events, std::chrono::milliseconds limit) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto expired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<async::notify> bell = events.item_wakeup();
  boost::asio::steady_timer timer(ex, limit);
  timer.async_wait([expired, bell](boost::system::error_code ec) {
    if (ec) return;
    expired->store(true);
    bell->notify_all();
  });
  for (;;) {
    const auto ticket = bell->prepare();
    while (events.try_recv()) {
    }
    if (events.ended() || expired->load()) break;
    co_await bell->wait(ticket);
  }
  timer.cancel();
}

result<session_options::credentials> gather_credentials(const login_args& args, console& out,
                                                        const dispatch_io& io) {
  session_options::credentials c;
  if (args.email) {
    c.email = *args.email;
  } else {
    out.print(l10n::localize_plain(l10n::key::enter_email));
    auto line = read_trimmed_line(io.input);
    if (!line) return line.error();
    c.email = std::move(*line);
  }
  const char* env_password = io.getenv ? io.getenv("PASSWORD") : std::getenv("PASSWORD");
  if (args.password) {
    c.password = *args.password;
  } else if (env_password != nullptr && valid_utf8(env_password)) {
    c.password = env_password;
  } else {
    out.print(l10n::localize_plain(l10n::key::enter_password));
    c.password = read_hidden_line(io.tty_path);
  }
  return c;
}

console_options console_for(const dispatch_io& io) {
  auto opts = detect_console(io.out_fd, io.err_fd);
  if (io.draw) opts.draw = *io.draw;
  if (io.colour) opts.colour = *io.colour;
  return opts;
}

}  // namespace

boost::asio::awaitable<result<void>> run_command(cli command, shared_config_ptr config, command_sender commands_tx,
                                                 command_receiver commands_rx) {
  dispatch_io io;
  co_return co_await run_command_with(std::move(command), std::move(config), std::move(commands_tx),
                                      std::move(commands_rx), std::move(io));
}

boost::asio::awaitable<result<void>> run_command_with(cli command, shared_config_ptr config,
                                                      command_sender commands_tx, command_receiver commands_rx,
                                                      dispatch_io io) {
  auto [events_tx, events_rx] = async::make_bounded_channel<proto::message>(event_queue_capacity);
  const client::command& cmd = command.command;

  if (auto local = run_config_command(cmd, *config)) co_return std::move(*local);
  if (!is_session_command(cmd.kind))
    co_return error(fmt::format("The command `{}` is not available in this build yet", command_name(cmd.kind)));

  if (needs_connection_check(cmd.kind)) {
    auto checked = config->read([](const client_config& c) { return check_connection_options(c); });
    if (!checked) co_return checked.error();
  }
  if (const auto* publish = std::get_if<publish_args>(&cmd.args)) {
    // Only a check here: the endpoint is built again on every Connected.
    auto ep = parse_publish_target(*publish);
    if (!ep) co_return ep.error();
  }

  console out(console_for(io));
  session_options options = options_for(cmd);
  if (const auto* login = std::get_if<login_args>(&cmd.args)) {
    auto creds = gather_credentials(*login, out, io);
    if (!creds) co_return creds.error();
    options.login = std::move(*creds);
  }
  QVX_DEBUG(log_target, "Config: {}", config->read([](const client_config& c) { return debug_client_config(c); }));

  const auto ex = co_await boost::asio::this_coro::executor;
  if (io.start_client) {
    io.start_client(std::move(options), config, std::move(commands_rx), std::move(events_tx));
  } else {
    async::task::spawn(ex, run_client_task(std::move(options), config, std::move(commands_rx),
                                           std::move(events_tx)),
                       async::task::placement::same_thread)
        .detach();
  }
  config.reset();

  const std::shared_ptr<async::notify> doorbell = events_rx.item_wakeup();
  session_loop loop(cmd, commands_tx, out, ex, doorbell, io.ping);
  for (;;) {
    const auto ticket = doorbell->prepare();
    result<step> outcome = step::go_on;
    if (auto measured = loop.take_measurement()) {
      outcome = loop.on_measured(std::move(*measured));
    } else if (auto event = events_rx.try_recv()) {
      outcome = co_await loop.handle(std::move(*event));
    } else if (events_rx.ended() && !loop.measuring()) {
      // Measurements already acknowledged finish first, as if taken in turn.
      co_return error(std::string("Failed to receive message"));
    } else {
      co_await doorbell->wait(ticket);
      continue;
    }
    if (!outcome) {
      if (loop.stop_sent() && loop.connected()) co_await await_client_end(events_rx, client_end_limit);
      co_return outcome.error();
    }
    if (*outcome == step::done) {
      // Never waits for room: a full queue must not keep a finished command alive.
      proto::message stop(proto::stop{});
      const auto sent = commands_tx.try_send(std::move(stop));
      if (sent == async::try_send_status::sent && loop.connected())
        co_await await_client_end(events_rx, client_end_limit);
      co_return result<void>{};
    }
  }
}

}  // namespace qvx::client
