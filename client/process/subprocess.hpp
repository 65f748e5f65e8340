#pragma once
// Supervised external programs. A plugin's local server runs in the background,
// represented by a subprocess_handle: dropping the handle stops the program, and a
// failure of the program is recorded in the handle and reported to the server.
// One-shot commands (an archiver, an upgrade package) run to their end with
// run_subprocess. Both read the program's stdout and stderr to their end, so a
// program never blocks or dies on a full or closed pipe, and both reap it.

#include "client/process/child.hpp"
#include "client/queues.hpp"
#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

// Progress of a one-shot command, one step per output line.
struct command_progress {
  std::string message;      // shown beside the bar
  progress_sender progress;
  std::uint64_t total = 0;  // expected number of output lines
};

// Knobs of supervision; the defaults are the product's.
struct supervision_settings {
  // A stop asks with SIGTERM first; SIGKILL follows when the program is still
  // running after this long.
  std::chrono::milliseconds stop_grace{5000};
  // After the program has ended, how long its output may still take to reach its
  // end (a grandchild can hold the pipes open) before the readers are dropped.
  std::chrono::milliseconds output_drain{2000};
  // Supervised programs only: called once the program has ended and been reaped
  // (or could not start), on every path, the task's own end at shutdown included,
  // before the task lets go of its progress sender. For clean-up the program
  // leaves behind (a process-id file).
  std::function<void()> on_exit;
};

// A failure recorded for others to read; written once.
class error_slot {
 public:
  std::optional<error> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  bool has_error() const {
    std::shared_lock lock(mutex_);
    return value_.has_value();
  }
  void set(error e) {
    std::unique_lock lock(mutex_);
    value_ = std::move(e);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<error> value_;
};

// A supervised program and the local TCP port it is expected to serve. Move-only;
// dropping it marks it killed and asks its task to stop the program (SIGTERM, then
// SIGKILL after the grace period). Nothing is reported for a program stopped so.
class subprocess_handle {
 public:
  subprocess_handle(std::string command, std::vector<std::string> args, plugin_command_sender break_tx,
                    std::shared_ptr<std::atomic<bool>> killed, std::shared_ptr<error_slot> error,
                    std::uint16_t port);
  subprocess_handle(subprocess_handle&&) noexcept = default;
  subprocess_handle& operator=(subprocess_handle&& other) noexcept;
  subprocess_handle(const subprocess_handle&) = delete;
  subprocess_handle& operator=(const subprocess_handle&) = delete;
  ~subprocess_handle();

  const std::string& command() const noexcept { return command_; }
  const std::vector<std::string>& args() const noexcept { return args_; }
  std::uint16_t port() const noexcept { return port_; }
  // The failure of the run, once the program has ended in failure.
  std::optional<error> failure() const { return error_->get(); }
  bool failed() const { return error_->has_error(); }
  bool killed() const noexcept { return killed_->load(std::memory_order_acquire); }

 private:
  void drop() noexcept;
  std::string command_;
  std::vector<std::string> args_;
  plugin_command_sender break_tx_;
  std::shared_ptr<std::atomic<bool>> killed_;
  std::shared_ptr<error_slot> error_;
  std::uint16_t port_ = 0;
};

// Starts `command` in the background under a task of its own on `ex` and returns
// its handle. Never fails: a program that cannot start is reported like one that
// fails (an ERROR line, an ExecuteFailed Error on `progress`, the handle's failure).
subprocess_handle spawn_subprocess(const boost::asio::any_io_executor& ex, std::string command,
                                   std::vector<std::string> args,
                                   std::optional<std::filesystem::path> working_dir, environment_overlay env,
                                   progress_sender progress, std::uint16_t port,
                                   supervision_settings settings = {});

// Runs `command` to its end and logs its output. A Break or Stop on `commands`, or
// `commands` closing, stops the program and ends the run as a success; any other
// message there is dropped and the program stays supervised.
// Errors: "Failed to execute command: {path} {args}" (cause: the system error),
// "Failed to get stdout"/"Failed to get stderr", "Failed to wait on child", and
// "{file}: exit code {n} ({stderr tail})" with -1 for a signal.
// Cancelled: the program is killed and reaped before the cancellation goes on.
boost::asio::awaitable<result<void>> run_subprocess(std::string command, std::vector<std::string> args,
                                                    std::optional<std::filesystem::path> working_dir,
                                                    std::optional<command_progress> progress,
                                                    environment_overlay env, plugin_command_receiver& commands,
                                                    supervision_settings settings = {});

// Queues a Progress message (template as given, empty guid, counts cut to 32
// bits), waiting for room; a closed queue drops it.
// The texts are copied before the first suspension.
boost::asio::awaitable<void> send_progress(const progress_sender& progress, std::string_view message,
                                           std::string_view template_text, std::uint64_t current,
                                           std::uint64_t total);

// The rule that keeps the quoted end of stderr short: a space between lines; once
// the tail is longer than 2000 bytes its first 1000 bytes go (the cut moves forward
// to the next character boundary); then the new line.
void append_stderr_tail(std::string& tail, std::string_view line);

// "{path} {args...}" as the log lines show a command, and the argument list in
// debug form (["a", "b"]).
std::string command_line_text(std::string_view command, const std::vector<std::string>& args);
std::string debug_list(const std::vector<std::string>& items);

}  // namespace qvx::client
