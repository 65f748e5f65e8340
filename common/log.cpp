#include "common/log.hpp"

#include "common/debug_format.hpp"

namespace qvx::log {

namespace detail {
std::atomic<int> max_level{static_cast<int>(level::off)};
}

namespace {
std::mutex sink_mutex;
std::shared_ptr<sink> current_sink;  // guarded by sink_mutex

std::shared_ptr<sink> load_sink() {
  std::lock_guard lock(sink_mutex);
  return current_sink;
}
}  // namespace

std::string_view level_name(level lv) noexcept {
  switch (lv) {
    case level::trace: return "TRACE";
    case level::debug: return "DEBUG";
    case level::info: return "INFO";
    case level::warn: return "WARN";
    case level::error: return "ERROR";
    case level::off: break;
  }
  return "OFF";
}

std::shared_ptr<sink> set_sink(std::shared_ptr<sink> s) {
  std::lock_guard lock(sink_mutex);
  detail::max_level.store(static_cast<int>(s ? s->max_level() : level::off), std::memory_order_relaxed);
  std::swap(current_sink, s);
  return s;
}

bool enabled_slow(std::string_view target, level lv) noexcept {
  auto s = load_sink();
  return s && s->enabled(target, lv);
}

void write(std::string_view target, level lv, std::string message) noexcept {
  auto s = load_sink();
  if (!s) return;
  try {
    // Lines quote the server and the network (addresses, guids, error texts): a line
    // break of theirs would forge lines in the file that reports upload, an escape
    // sequence would reach the terminal through --verbose.
    escape_control_chars(message);
    s->write(record{lv, std::string(target), std::move(message)});
  } catch (...) {
    // Out of memory: the line is lost, the caller goes on.
  }
}

void capture_sink::write(record rec) noexcept {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(rec));
}

std::vector<record> capture_sink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::string capture_sink::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& r : records_) out += fmt::format("{} {}: {}\n", level_name(r.lvl), r.target, r.message);
  return out;
}

capture_guard::capture_guard(level min)
    : sink_(std::make_shared<capture_sink>(min)), previous_(set_sink(sink_)) {}

capture_guard::~capture_guard() { set_sink(std::move(previous_)); }

}  // namespace qvx::log
