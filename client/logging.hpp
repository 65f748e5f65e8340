#pragma once
// The log behind the facade of common/log.hpp: a filter of directives, a writer
// thread that owns the size-rotated `client.log`, and with `--verbose` a coloured
// copy on standard error.

#include "common/error.hpp"
#include "common/log.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

namespace log_target {
inline constexpr std::string_view entry = "qvx";
inline constexpr std::string_view base = "quorvex_client::base";
inline constexpr std::string_view config = "quorvex_client::config";
inline constexpr std::string_view logging = "quorvex_common::logging";
inline constexpr std::string_view panic = "panic";
}  // namespace log_target

// Environment variable with extra filter directives, appended after the fixed ones.
inline constexpr const char* log_env_var = "QVX_LOG";

// Directives that always follow the --log-level text: libraries that would flood the
// log at DEBUG are held back.
inline constexpr std::string_view fixed_log_directives = ",curl=error,beast=info";

// The filter text: the level text, the fixed directives, "," and the environment's
// directives (nothing when `env` is null or not valid UTF-8).
std::string log_filter_text(std::string_view log_level, const char* env);

// Comma-separated directives: a bare level name applies to every target, otherwise
// "target=level"; the longest matching target prefix decides, a later directive
// beats an equal earlier one, and a target that matches none is not recorded.
class log_filter {
 public:
  struct directive {
    std::string target;  // empty: every target
    log::level lvl;
  };
  // Parses `text`; a directive that cannot be read is left out and described in
  // `problems` as "ignoring `<directive>`: <reason>".
  static log_filter parse(std::string_view text, std::vector<std::string>* problems = nullptr);

  bool enabled(std::string_view target, log::level lv) const noexcept;
  // The most verbose level any target can pass (off when nothing passes).
  log::level max_level() const noexcept;
  const std::vector<directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<directive> directives_;
};

// One line: time, level in five columns, "target: message", newline. With colour,
// time and target are dimmed and the level coloured.
std::string format_log_line(std::chrono::system_clock::time_point when, std::chrono::seconds utc_offset,
                            log::level lv, std::string_view target, std::string_view message,
                            bool colour);

// The local offset from UTC now; 0 when it cannot be found or is beyond 25:59:59.
std::chrono::seconds local_utc_offset();

struct log_settings {
  std::filesystem::path file;  // the current log; rotated ones get ".1" and ".2"
  std::string log_level = "debug";
  bool verbose = false;
  const char* env_directives = nullptr;  // value of QVX_LOG, null when unset
  std::uint64_t rotate_bytes = 10 * 1024 * 1024;
  std::size_t queue_lines = 128000;
  int stderr_fd = 2;  // where "ignoring", rotation warnings and the console copy go
  std::function<std::chrono::system_clock::time_point()> clock;  // default: system clock
  std::optional<std::chrono::seconds> utc_offset;                // default: local_utc_offset()
  // Lines stay queued until log_guard::hand_over_to_writer() or release() writes
  // them on the calling thread; a command that logs nothing after that never
  // starts the writer thread. Otherwise the first line starts it.
  bool deferred_writer = false;
};

namespace detail {
class log_core;
}

// Owns the writer thread. Releasing it writes every queued line, flushes and stops
// the thread, waiting at most 100 ms to hand over the request and 1 s for the thread;
// without a writer thread, the releasing thread writes the queued lines itself.
class log_guard {
 public:
  log_guard() = default;
  explicit log_guard(std::shared_ptr<detail::log_core> core) : core_(std::move(core)) {}
  log_guard(log_guard&&) noexcept = default;
  log_guard& operator=(log_guard&& other) noexcept;
  log_guard(const log_guard&) = delete;
  log_guard& operator=(const log_guard&) = delete;
  ~log_guard() { release(); }

  // With a deferred writer: writes the queued lines on this thread, and lines from
  // now on go to the writer thread (started by the first). Otherwise nothing.
  void hand_over_to_writer();
  void release() noexcept;
  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::log_core> core_;
};

error subscriber_error();

// Opens the log, installs the filter and both layers as the process-wide sink and
// the crash handler. Fails with "Failed to create rolling file appender" when the
// file cannot be opened, or `subscriber_error()` when a log is already running.
// The agent's log (the first form) defers its writer: start-up lines are written
// when the command starts (log_guard::hand_over_to_writer).
result<log_guard> init_logging(const std::filesystem::path& file, std::string_view log_level, bool verbose);
result<log_guard> init_logging(log_settings settings);

// Writes every queued line and stops the installed log, for a process about to
// end without unwinding (_exit). Logging is off afterwards.
void shut_down_logging() noexcept;

}  // namespace qvx::client
