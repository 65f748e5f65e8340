#include "client/logging.hpp"
#include "common/fd_write.hpp"

#include "client/dirs.hpp"
#include "common/debug_format.hpp"
#include "common/panic.hpp"
#include "common/utf8.hpp"
#include "common/file_error.hpp"

#include <fmt/format.h>

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

namespace qvx::client {

namespace fs = std::filesystem;
using log::level;

// ---------------------------------------------------------------- filter

std::string log_filter_text(std::string_view log_level, const char* env) {
  std::string text(log_level);
  text += fixed_log_directives;
  text += ',';
  if (env && valid_utf8(env)) text += env;
  return text;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<level> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return level::trace;
  if (lower == "debug") return level::debug;
  if (lower == "info") return level::info;
  if (lower == "warn") return level::warn;
  if (lower == "error") return level::error;
  if (lower == "off") return level::off;
  return std::nullopt;
}

constexpr std::string_view level_expected =
    "expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"";

}  // namespace

log_filter log_filter::parse(std::string_view text, std::vector<std::string>* problems) {
  log_filter f;
  auto report = [&](std::string_view d, std::string_view why) {
    if (problems) problems->push_back(fmt::format("ignoring `{}`: {}", d, why));
  };
  for (;;) {
    auto comma = text.find(',');
    std::string_view raw = text.substr(0, comma);
    std::string_view d = trim(raw);
    if (!d.empty()) {
      auto eq = d.find('=');
      if (eq == std::string_view::npos) {
        if (auto lv = parse_level(d))
          f.directives_.push_back({"", *lv});
        else
          report(raw, fmt::format("invalid level filter: {}", level_expected));
      } else {
        std::string_view target = trim(d.substr(0, eq));
        std::string_view lvtext = trim(d.substr(eq + 1));
        auto lv = parse_level(lvtext);
        if (target.empty())
          report(raw, "missing target before \"=\"");
        else if (target.find_first_of("[]{}= ") != std::string_view::npos)
          report(raw, "invalid target name");
        else if (!lv)
          report(raw, fmt::format("invalid level filter: {}", level_expected));
        else
          f.directives_.push_back({std::string(target), *lv});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return f;
}

bool log_filter::enabled(std::string_view target, level lv) const noexcept {
  const directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && best->lvl != level::off && lv >= best->lvl;
}

level log_filter::max_level() const noexcept {
  level most = level::off;
  for (const auto& d : directives_)
    if (d.lvl < most) most = d.lvl;
  return most;
}

// ---------------------------------------------------------------- line format

namespace {

std::string_view padded_level(level lv) {
  switch (lv) {
    case level::trace: return "TRACE";
    case level::debug: return "DEBUG";
    case level::info: return " INFO";
    case level::warn: return " WARN";
    case level::error: return "ERROR";
    case level::off: break;
  }
  return "  OFF";
}

std::string_view level_colour(level lv) {
  switch (lv) {
    case level::trace: return "\x1b[35m";
    case level::debug: return "\x1b[34m";
    case level::info: return "\x1b[32m";
    case level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, std::chrono::seconds utc_offset,
                            level lv, std::string_view target, std::string_view message, bool colour) {
  std::string time = "<unknown time>";
  std::time_t t = std::chrono::system_clock::to_time_t(when) + static_cast<std::time_t>(utc_offset.count());
  std::tm tm{};
  if (gmtime_r(&t, &tm))
    time = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (!colour) return fmt::format("{} {} {}: {}\n", time, padded_level(lv), target, message);
  return fmt::format("{}{}{} {}{}{} {}{}:{} {}\n", dim, time, reset, level_colour(lv), padded_level(lv),
                     reset, dim, target, reset, message);
}

std::chrono::seconds local_utc_offset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return std::chrono::seconds(0);
  long off = tm.tm_gmtoff;
  constexpr long limit = 25 * 3600 + 59 * 60 + 59;
  if (off > limit || off < -limit) return std::chrono::seconds(0);
  return std::chrono::seconds(off);
}

// ---------------------------------------------------------------- writer

namespace detail {

namespace {

// Opening never blocks, not even on a FIFO without a reader.
int open_log(const fs::path& p) {
  for (;;) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::mutex console_mutex;

}  // namespace

class log_core : public log::sink, public std::enable_shared_from_this<log_core> {
 public:
  log_core(log_settings s, log_filter f, int fd, std::uint64_t size)
      : settings_(std::move(s)), filter_(std::move(f)), fd_(fd), size_(size) {
    offset_ = settings_.utc_offset ? *settings_.utc_offset : local_utc_offset();
    max_ = filter_.max_level();
  }
  ~log_core() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Called once, before the core is shared.
  void start() {
    if (!settings_.deferred_writer) background_ = true;
  }

  // Writes what is queued on the calling thread; from now on lines go to the
  // writer thread, started by the first of them.
  void hand_over() {
    std::string buf;
    std::deque<std::string> batch;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (background_) return;
        if (queue_.empty()) {
          background_ = true;
          return;
        }
        batch.swap(queue_);
      }
      // No writer runs before background_ is set: the file is this thread's.
      write_batch(batch, buf);
      flush(buf);
    }
  }

  level max_level() const noexcept override { return max_; }
  bool enabled(std::string_view target, level lv) const noexcept override {
    return filter_.enabled(target, lv);
  }

  void write(log::record rec) noexcept override {
    try {
      auto now = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
      if (settings_.verbose) console(format_log_line(now, offset_, rec.lvl, rec.target, rec.message, true));
      std::string line = format_log_line(now, offset_, rec.lvl, rec.target, rec.message, false);
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= settings_.queue_lines) return;  // never wait: drop
      queue_.push_back(std::move(line));
      if (!background_) return;
      if (!writer_.joinable())
        writer_ = std::thread([self = shared_from_this()] { self->run(); });
      else if (queue_.size() == 1)
        wake_.notify_one();
    } catch (...) {
      // A line that cannot even be formatted is lost; the caller goes on.
    }
  }

  // The crash line cannot wait for the writer: it goes straight to the file.
  void write_now(level lv, std::string_view target, std::string_view message) noexcept {
    if (!filter_.enabled(target, lv)) return;
    try {
      auto now = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
      if (settings_.verbose) console(format_log_line(now, offset_, lv, target, message, true));
      std::string line = format_log_line(now, offset_, lv, target, message, false);
      int fd = live_fd_.load();
      if (fd >= 0) qvx::write_all(fd, line);
    } catch (...) {
    }
  }

  void release() noexcept {
    using namespace std::chrono_literals;
    {
      std::unique_lock lock(mutex_);
      if (!writer_.joinable()) {
        // No writer thread was ever needed: what is queued is written here.
        stopping_ = true;
        std::deque<std::string> batch;
        batch.swap(queue_);
        lock.unlock();
        std::string buf;
        write_batch(batch, buf);
        report_flush(buf);
        return;
      }
    }
    bool handed_over = false;
    // Hand over the stop request; a writer stuck in the kernel must not hold us longer.
    auto deadline = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < deadline) {
      std::unique_lock lock(mutex_, std::try_to_lock);
      if (lock.owns_lock()) {
        stopping_ = true;
        wake_.notify_one();
        handed_over = true;
        break;
      }
      std::this_thread::yield();
    }
    if (!writer_.joinable()) return;
    if (handed_over) {
      std::unique_lock lock(done_mutex_);
      if (done_cv_.wait_for(lock, 1s, [&] { return done_; })) {
        lock.unlock();
        writer_.join();
        return;
      }
    }
    writer_.detach();  // it holds its own reference to the core
  }

  void eprint(std::string_view text) noexcept {
    std::lock_guard lock(console_mutex);
    qvx::write_all(settings_.stderr_fd, text);
  }

 private:
  void console(const std::string& line) noexcept { eprint(line); }

  fs::path rotated(int n) const {
    fs::path p = settings_.file;
    p += "." + std::to_string(n);
    return p;
  }

  bool flush(std::string& buf) noexcept {
    if (buf.empty()) return true;
    bool ok = true;
    std::string_view data = buf;
    while (!data.empty()) {
      if (fd_ < 0) {
        ok = false;
        break;
      }
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        last_errno_ = n < 0 ? errno : EIO;
        break;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    buf.clear();
    return ok;
  }

  // What the log's path names now: the open file, another one (another agent in
  // the same home has rotated it), or nothing (the log was removed, by `purge`
  // say: nothing is recreated then). `file` gets the open file's state.
  enum class log_path { open_file, other_file, missing };
  log_path path_state(struct stat& file) const {
    struct stat at_path {};
    if (fd_ < 0 || ::fstat(fd_, &file) != 0) file = {};
    if (::stat(settings_.file.c_str(), &at_path) != 0) return log_path::missing;
    if (fd_ >= 0 && at_path.st_dev == file.st_dev && at_path.st_ino == file.st_ino) return log_path::open_file;
    return log_path::other_file;
  }

  // Other agents may write the same log: the file's real size (theirs included)
  // decides the rotation, and once the path names another file, this one opens
  // that, so that every agent's lines land in the current file, never in one that
  // has been rotated away and deleted. `pending` bytes wait in the buffer.
  void follow_file(std::size_t pending) {
    struct stat file {};
    if (path_state(file) == log_path::other_file) {
      const int fd = open_log(settings_.file);
      // Should it fail, a line in the old file beats a lost one.
      if (fd >= 0) {
        live_fd_.store(fd);
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        if (::fstat(fd_, &file) != 0) file = {};
        retry_rotation_at_ = 0;
      }
    }
    if (fd_ >= 0) size_ = static_cast<std::uint64_t>(file.st_size) + pending;
    if (size_ < settings_.rotate_bytes) retry_rotation_at_ = 0;  // emptied by someone else
  }

  void rotate(std::string& buf) {
    flush(buf);
    // One agent at a time, and only while the path still names this file and it
    // is still full: the agent that waited finds it rotated and follows instead.
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
      struct stat file {};
      const auto named = path_state(file);
      if (named == log_path::other_file ||
          (named == log_path::open_file && static_cast<std::uint64_t>(file.st_size) < settings_.rotate_bytes)) {
        ::flock(fd_, LOCK_UN);
        follow_file(0);
        return;
      }
    }
    int failure = 0;
    auto note = [&](int rc) {
      if (rc != 0 && errno != ENOENT && failure == 0) failure = errno;
    };
    note(::unlink(rotated(2).c_str()));
    note(::rename(rotated(1).c_str(), rotated(2).c_str()));
    note(::rename(settings_.file.c_str(), rotated(1).c_str()));
    live_fd_.store(-1);
    if (fd_ >= 0) ::close(fd_);  // and with it the lock
    fd_ = open_log(settings_.file);
    if (fd_ < 0 && failure == 0) failure = errno;
    live_fd_.store(fd_);
    size_ = 0;
    retry_rotation_at_ = 0;
    struct stat reopened {};
    if (fd_ >= 0 && ::fstat(fd_, &reopened) == 0) {
      size_ = static_cast<std::uint64_t>(reopened.st_size);
      // The renames left the full file in place: trying again before it has grown
      // by another rotation's worth would fail the same way on every batch, each
      // time with a warning.
      if (size_ >= settings_.rotate_bytes) retry_rotation_at_ = size_ + settings_.rotate_bytes;
    }
    if (failure != 0)
      eprint(fmt::format("WARNING: Failed to rotate logfile {}: {}\n", settings_.file.string(),
                         describe(boost::system::error_code(failure, boost::system::system_category()))));
  }

  // Appends `batch` to the file through `buf`, rotating on the way; empties it.
  void write_batch(std::deque<std::string>& batch, std::string& buf) {
    if (!batch.empty()) follow_file(buf.size());
    for (auto& line : batch) {
      if (size_ >= std::max(settings_.rotate_bytes, retry_rotation_at_)) rotate(buf);
      if (fd_ < 0) {
        fd_ = open_log(settings_.file);
        live_fd_.store(fd_);
      }
      buf += line;
      size_ += line.size();
      if (buf.size() >= 64 * 1024) flush(buf);
    }
    batch.clear();
  }

  // The last flush, which says so when it fails.
  void report_flush(std::string& buf) {
    last_errno_ = 0;
    if (!flush(buf) && last_errno_ != 0)
      eprint(fmt::format("Failed to flush. Error: {}\n",
                         describe(boost::system::error_code(last_errno_, boost::system::system_category()))));
  }

  void run() {
    pthread_setname_np(pthread_self(), "qvx-log");
    std::string buf;
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) break;  // stopping, and everything before the request is written
        batch.swap(queue_);
      }
      write_batch(batch, buf);
      bool idle;
      {
        std::lock_guard lock(mutex_);
        idle = queue_.empty();
      }
      if (idle) flush(buf);
    }
    report_flush(buf);
    {
      std::lock_guard lock(done_mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
  }

  log_settings settings_;
  log_filter filter_;
  std::chrono::seconds offset_{0};
  level max_ = level::off;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  bool background_ = false;        // guarded by mutex_: lines go to the writer thread

  // Owned by the writer thread.
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t retry_rotation_at_ = 0;  // after a rotation that left the file full
  int last_errno_ = 0;
  std::atomic<int> live_fd_{-1};  // the open file, for the crash line

  std::thread writer_;
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;

  friend result<log_guard> client::init_logging(log_settings);
};

}  // namespace detail

// ---------------------------------------------------------------- installation

namespace {

std::mutex install_mutex;
std::shared_ptr<detail::log_core> installed;  // guarded by install_mutex
std::atomic<detail::log_core*> crash_core{nullptr};

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out = "\nstack backtrace:";
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i)
    out += fmt::format("\n{:>4}: {}", i, names ? names[i] : "<unknown>");
  std::free(names);
  return out;
}

void log_panic(std::string_view message, const boost::source_location& where) {
  if (auto* core = crash_core.load())
    core->write_now(level::error, log_target::panic, panic_line(message, where) + backtrace_text());
  std::abort();
}

void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  panic(message, boost::source_location("<unknown>", 0, ""));
}

}  // namespace

log_guard& log_guard::operator=(log_guard&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void log_guard::hand_over_to_writer() {
  if (core_) core_->hand_over();
}

void log_guard::release() noexcept {
  if (!core_) return;
  auto core = std::move(core_);
  {
    std::lock_guard lock(install_mutex);
    if (installed == core) {
      log::set_sink(nullptr);
      installed.reset();
    }
  }
  core->release();
  crash_core.store(nullptr);
}

void shut_down_logging() noexcept {
  std::shared_ptr<detail::log_core> core;
  {
    std::lock_guard lock(install_mutex);
    core = std::move(installed);
    if (core) log::set_sink(nullptr);
  }
  if (!core) return;
  core->release();
  crash_core.store(nullptr);
}

error subscriber_error() { return error("Failed to set global default subscriber"); }

result<log_guard> init_logging(const fs::path& file, std::string_view log_level, bool verbose) {
  log_settings s;
  s.file = file;
  s.log_level = std::string(log_level);
  s.verbose = verbose;
  s.env_directives = std::getenv(log_env_var);
  s.deferred_writer = true;
  return init_logging(std::move(s));
}

result<log_guard> init_logging(log_settings settings) {
  int fd = detail::open_log(settings.file);
  if (fd < 0) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    return file_error("open", settings.file, ec)
        .context("Failed to create rolling file appender");
  }
  struct stat st {};
  std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  std::vector<std::string> problems;
  auto filter = log_filter::parse(log_filter_text(settings.log_level, settings.env_directives), &problems);
  std::string level_text = settings.log_level;
  auto core = std::make_shared<detail::log_core>(std::move(settings), std::move(filter), fd, size);
  core->live_fd_.store(fd);
  for (const auto& p : problems) core->eprint(p + "\n");

  {
    std::lock_guard lock(install_mutex);
    if (installed) return subscriber_error();  // `core` closes its file
    core->start();
    installed = core;
    log::set_sink(core);
  }
  crash_core.store(core.get());
  set_panic_handler(&log_panic);
  std::set_terminate(&on_terminate);
  QVX_DEBUG(log_target::logging, "Tracing initialized ({})", level_text);
  return log_guard(std::move(core));
}

}  // namespace qvx::client
