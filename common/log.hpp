#pragma once
// The logging facade that all of qvx calls. A sink decides what is enabled and
// where lines go; the real writer (filter, rotation, writer thread) is installed
// at start-up, tests install a capturing sink. Arguments are formatted only when
// the line is enabled:
//
//   QVX_LOG(qvx::log::level::debug, "quorvex_common::fair_channel", "queued {}", n);

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::log {

enum class level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(level lv) noexcept;  // "TRACE", "DEBUG", ...

struct record {
  level lvl;
  std::string target;
  std::string message;
};

class sink {
 public:
  virtual ~sink() = default;
  // The most verbose level that any target may pass; a cheap first check.
  virtual level max_level() const noexcept = 0;
  virtual bool enabled(std::string_view target, level lv) const noexcept = 0;
  virtual void write(record rec) noexcept = 0;
};

// Installs `s` (null: logging off) and returns the previous sink.
std::shared_ptr<sink> set_sink(std::shared_ptr<sink> s);

namespace detail {
extern std::atomic<int> max_level;
}

bool enabled_slow(std::string_view target, level lv) noexcept;

inline bool enabled(std::string_view target, level lv) noexcept {
  if (static_cast<int>(lv) < detail::max_level.load(std::memory_order_relaxed)) return false;
  return enabled_slow(target, lv);
}

void write(std::string_view target, level lv, std::string message) noexcept;

// Collects records in memory; for tests.
class capture_sink : public sink {
 public:
  explicit capture_sink(level min = level::trace) : min_(min) {}
  level max_level() const noexcept override { return min_; }
  bool enabled(std::string_view, level lv) const noexcept override { return lv >= min_; }
  void write(record rec) noexcept override;
  std::vector<record> records() const;
  // Messages of every record, one per line, as "LEVEL target: message".
  std::string text() const;

 private:
  level min_;
  mutable std::mutex mutex_;
  std::vector<record> records_;
};

// Installs a capture sink for the life of the guard, restoring the previous one.
class capture_guard {
 public:
  explicit capture_guard(level min = level::trace);
  ~capture_guard();
  capture_guard(const capture_guard&) = delete;
  capture_guard& operator=(const capture_guard&) = delete;
  capture_sink& sink() { return *sink_; }

 private:
  std::shared_ptr<capture_sink> sink_;
  std::shared_ptr<log::sink> previous_;
};

}  // namespace qvx::log

#define QVX_LOG(lvl, target, ...)                                            \
  do {                                                                       \
    if (::qvx::log::enabled((target), (lvl)))                                \
      ::qvx::log::write((target), (lvl), ::fmt::format(__VA_ARGS__));       \
  } while (0)

#define QVX_TRACE(target, ...) QVX_LOG(::qvx::log::level::trace, target, __VA_ARGS__)
#define QVX_DEBUG(target, ...) QVX_LOG(::qvx::log::level::debug, target, __VA_ARGS__)
#define QVX_INFO(target, ...) QVX_LOG(::qvx::log::level::info, target, __VA_ARGS__)
#define QVX_WARN(target, ...) QVX_LOG(::qvx::log::level::warn, target, __VA_ARGS__)
#define QVX_ERROR(target, ...) QVX_LOG(::qvx::log::level::error, target, __VA_ARGS__)
