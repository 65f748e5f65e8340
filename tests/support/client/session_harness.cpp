/*
 * Builds client configurations aimed at the test server and runs the client's reconnect loop on a
 * private io_context thread. client_runner's shared state holds the command sender, the event
 * receiver and everything a test waits on. run_task stores the loop's result and collect moves
 * events into a vector, both signalling one condition variable that the wait methods and the
 * destructor block on. The state is held by shared_ptr in the coroutines and the thread, so it
 * lives as long as they do.
 */
#include "tests/support/client/session_harness.hpp"

#include "client/config.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qvx::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Starts from default_client_config and throws on any failure, so a test never gets a half-built
// config; the TCP connect timeout is cut to 5 seconds and transport.websocket is set to
// websocket_config{false}.
client::client_config client_config_for(const test_server& server, const fs::path& dir,
                                        std::uint64_t heartbeat_timeout) {
  auto config = client::default_client_config();
  if (!config) throw std::runtime_error(config.error().joined());
  config->config_path = dir / "client.toml";
  auto u = url::parse(server.url());
  if (!u) throw std::runtime_error(u.error().joined());
  config->server = *u;
  config->heartbeat_timeout = heartbeat_timeout;
  config->transport.websocket = websocket_config{false};
  config->transport.tcp.connect_timeout_secs = 5;
  return *config;
}

// Saves through client::save_config at config_path, which client_config_for placed at
// dir/client.toml, and throws when saving fails.
fs::path write_client_toml(const test_server& server, const fs::path& dir, std::uint64_t heartbeat_timeout) {
  auto config = client_config_for(server, dir, heartbeat_timeout);
  if (auto saved = client::save_config(config); !saved) throw std::runtime_error(saved.error().joined());
  return config.config_path;
}

client::shared_config_ptr shared_config_for(const test_server& server, const fs::path& dir,
                                            std::uint64_t heartbeat_timeout) {
  return std::make_shared<client::shared_config>(client_config_for(server, dir, heartbeat_timeout));
}

// get_if returns null for any message that is not a ConnectState, so those never match.
std::function<bool(const proto::message&)> is_connect_state(proto::connect_state_value value) {
  return [value](const proto::message& m) {
    const auto* s = m.get_if<proto::connect_state>();
    return s && s->value == value;
  };
}

// Shared by the runner, both coroutines and the io thread; the work guard keeps io.run() from
// returning while the task is idle, until the destructor resets it.
struct client_runner::state {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;
  std::optional<client::command_sender> commands;  // touched on the io thread only
  std::optional<client::event_receiver> events;    // touched under mutex

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<proto::message> collected;
  std::optional<result<void>> outcome;
  bool collector_done = false;
};

namespace {

// Runs the reconnect loop to its end, then stores the result under the lock before notifying, so a
// waiter that wakes always sees outcome set.
asio::awaitable<void> run_task(std::shared_ptr<client_runner::state> st, client::session_options options,
                               client::shared_config_ptr config, client::command_receiver commands,
                               client::event_sender events, client::reconnect_hooks hooks) {
  auto r = co_await client::reconnect_loop_with(std::move(options), std::move(config), std::move(commands),
                                                std::move(events), std::move(hooks));
  {
    std::lock_guard lock(st->mutex);
    st->outcome.emplace(std::move(r));
  }
  st->changed.notify_all();
}

// Loops until the receiver is gone or recv yields nothing, appending each event and waking
// waiters; collector_done is set last, so the destructor knows no coroutine still uses the
// receiver.
asio::awaitable<void> collect(std::shared_ptr<client_runner::state> st) {
  for (;;) {
    std::optional<proto::message> m;
    {
      std::unique_lock lock(st->mutex);
      if (!st->events) break;
    }
    // The receiver is only replaced on this thread, so it can be used unlocked.
    m = co_await st->events->recv();
    if (!m) break;
    {
      std::lock_guard lock(st->mutex);
      st->collected.push_back(std::move(*m));
    }
    st->changed.notify_all();
  }
  {
    std::lock_guard lock(st->mutex);
    st->collector_done = true;
  }
  st->changed.notify_all();
}

}  // namespace

client_runner::client_runner(client::shared_config_ptr config, client_runner_options options)
    : state_(std::make_shared<state>()) {
  // The command queue uses the product's capacity and the event queue the test's, so a test can
  // shrink the event queue to make it fill.
  auto [cmd_tx, cmd_rx] = async::make_bounded_channel<proto::message>(client::command_queue_capacity);
  auto [ev_tx, ev_rx] = async::make_bounded_channel<proto::message>(options.event_capacity);
  state_->commands.emplace(std::move(cmd_tx));
  state_->events.emplace(std::move(ev_rx));
  asio::co_spawn(state_->io,
                 run_task(state_, std::move(options.session), std::move(config), std::move(cmd_rx), std::move(ev_tx),
                          std::move(options.hooks)),
                 asio::detached);
  // With collection off, collector_done starts true, so the destructor's wait depends only on
  // outcome.
  if (options.collect_events) asio::co_spawn(state_->io, collect(state_), asio::detached);
  else state_->collector_done = true;
  // The lambda holds its own copy of the shared state, so the state outlives the runner object
  // until the thread ends.
  state_->thread = std::thread([st = state_] { st->io.run(); });
}

// Order matters: dropping the command sender ends the session, the posted handler closes the
// receiver on the io thread where collect uses it unlocked, and resetting the work guard lets
// run() return once no work is left; if the task or collector is still not done after 10 seconds
// the context is stopped, so join cannot hang.
client_runner::~client_runner() {
  close_commands();
  wait_done(std::chrono::seconds(10));
  auto st = state_;
  asio::post(st->io, [st] {
    // Wakes a collector still waiting; events nobody took go with the receiver.
    if (st->events) {
      st->events->close();
      st->events->item_wakeup()->notify_all();
    }
  });
  st->work.reset();
  {
    std::unique_lock lock(st->mutex);
    if (!st->changed.wait_for(lock, std::chrono::seconds(10), [&] { return st->outcome && st->collector_done; }))
      st->io.stop();
  }
  st->thread.join();
}

// Copies the sender under the lock and sends outside it; after close_commands the optional is
// empty and this returns false.
bool client_runner::command(proto::message m) {
  auto st = state_;
  std::optional<client::command_sender> tx;
  {
    std::lock_guard lock(st->mutex);
    if (!st->commands) return false;
    tx = *st->commands;
  }
  return tx->try_send(std::move(m)) == async::try_send_status::sent;
}

// gone is declared before the lock, so the sender is destroyed after the mutex is released.
void client_runner::close_commands() {
  std::optional<client::command_sender> gone;
  std::lock_guard lock(state_->mutex);
  gone.swap(state_->commands);
}

// Posted because collect uses the receiver on the io thread without the lock; closing it and
// notifying item_wakeup wakes a pending recv.
void client_runner::drop_events() {
  auto st = state_;
  asio::post(st->io, [st] {
    if (!st->events) return;
    st->events->close();
    st->events->item_wakeup()->notify_all();
  });
}

std::vector<proto::message> client_runner::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->collected;
}

// Rescans from index `from` on every wake, so a test can skip events it already matched; returns
// nullopt when `limit` passes without a match.
std::optional<proto::message> client_runner::wait_event(const std::function<bool(const proto::message&)>& match,
                                                        std::chrono::milliseconds limit, std::size_t from) const {
  std::unique_lock lock(state_->mutex);
  std::optional<proto::message> found;
  state_->changed.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < state_->collected.size(); ++i)
      if (match(state_->collected[i])) {
        found = state_->collected[i];
        return true;
      }
    return false;
  });
  return found;
}

bool client_runner::wait_event_count(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->collected.size() >= n; });
}

std::optional<proto::message> client_runner::try_event() {
  std::lock_guard lock(state_->mutex);
  // Returns nothing while a collector may still own the receiver, so events are only read here
  // when collection is off or has finished.
  if (!state_->events || state_->collector_done == false) return std::nullopt;
  return state_->events->try_recv();
}

bool client_runner::wait_done(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->outcome.has_value(); });
}

std::optional<result<void>> client_runner::outcome() const {
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

asio::io_context& client_runner::io() { return state_->io; }

// Counts entries of /proc/self/fd (Linux); the descriptor used for the listing is counted too, the
// same on every call, so two counts compare fairly.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Each thread is one entry of /proc/self/task, including the io thread of every live
// client_runner.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace qvx::test
