#pragma once
// Running the agent's client task against the test server: a configuration that
// points at it, and a runner that drives reconnect_loop on a thread of its own
// with the dispatcher's two queue ends in the test's hands. Thread-safe.
//
//   qvx::test::test_server server;
//   qvx::test::temp_dir dir;
//   qvx::test::client_runner client(qvx::test::shared_config_for(server, dir.path));
//   ASSERT_TRUE(client.wait_event(qvx::test::is_connect_state(connected)));
//   client.command(proto::message{proto::endpoint_list{}});

#include "client/session/client_state.hpp"
#include "client/session/reconnect.hpp"
#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qvx::test {

class test_server;

// A fresh configuration (new agent_id, plain WebSocket, no token) whose server is
// `server`, with its file path in `dir` (client.toml) and the given heartbeat limit.
client::client_config client_config_for(const test_server& server, const std::filesystem::path& dir,
                                        std::uint64_t heartbeat_timeout = 0);
// The same, saved as `dir`/client.toml; returns the file's path.
std::filesystem::path write_client_toml(const test_server& server, const std::filesystem::path& dir,
                                        std::uint64_t heartbeat_timeout = 0);
client::shared_config_ptr shared_config_for(const test_server& server, const std::filesystem::path& dir,
                                            std::uint64_t heartbeat_timeout = 0);

// Matches a ConnectState event with `value`.
std::function<bool(const proto::message&)> is_connect_state(proto::connect_state_value value);

struct client_runner_options {
  client::session_options session;
  client::reconnect_hooks hooks;
  std::size_t event_capacity = client::event_queue_capacity;
  // Collect events as they come (false: they stay queued; take them with try_event).
  bool collect_events = true;
};

class client_runner {
 public:
  explicit client_runner(client::shared_config_ptr config, client_runner_options options = {});
  // Closes the command queue, waits (bounded) for the task to end, joins the thread.
  ~client_runner();
  client_runner(const client_runner&) = delete;
  client_runner& operator=(const client_runner&) = delete;

  // Queues a command without waiting; false when the queue is full or closed.
  bool command(proto::message m);
  // The dispatcher lets go of its command sender (the session ends in order).
  void close_commands();
  // The dispatcher lets go of its event receiver.
  void drop_events();

  // Events collected so far, in order.
  std::vector<proto::message> events() const;
  std::optional<proto::message> wait_event(const std::function<bool(const proto::message&)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10),
                                           std::size_t from = 0) const;
  bool wait_event_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // With collect_events off: the next queued event, if any.
  std::optional<proto::message> try_event();

  // The task's result once it has ended; false after `limit`.
  bool wait_done(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::optional<result<void>> outcome() const;

  boost::asio::io_context& io();

  struct state;

 private:
  std::shared_ptr<state> state_;
};

// The process's open file descriptors and threads, for leak checks.
std::size_t open_fd_count();
std::size_t thread_count();

}  // namespace qvx::test
