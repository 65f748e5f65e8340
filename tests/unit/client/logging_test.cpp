#include "client/logging.hpp"

#include "common/panic.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using qvx::test::slurp;
using qvx::test::temp_dir;
using qvx::log::level;
using namespace std::chrono_literals;

// A file that collects what the logger writes to "standard error".
struct stderr_file {
  temp_dir dir;
  int fd;
  stderr_file() { fd = ::open((dir.path / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600); }
  ~stderr_file() { ::close(fd); }
  std::string text() const { return slurp(dir.path / "stderr"); }
};

TEST(LogFilter, DecidesByLongestPrefix) {
  struct {
    const char* filter;
    const char* target;
    level lv;
    bool enabled;
  } cases[] = {
      {"debug", "quorvex_client::client", level::debug, true},
      {"debug", "quorvex_client::client", level::trace, false},
      {"info", "qvx", level::debug, false},
      {"info", "qvx", level::warn, true},
      {"quorvex_client::client=trace", "quorvex_client::client", level::trace, true},
      {"quorvex_client::client=trace", "quorvex_client::config", level::error, false},
      {"quorvex_client=warn,quorvex_client::client=trace", "quorvex_client::client", level::trace, true},
      {"quorvex_client::client=trace,quorvex_client=warn", "quorvex_client::client", level::trace, true},
      {"quorvex_client=warn,quorvex_client::client=trace", "quorvex_client::base", level::info, false},
      {"debug,curl=error,beast=info,", "curl", level::warn, false},
      {"debug,curl=error,beast=info,", "beast", level::info, true},
      {"debug,curl=error,beast=info,", "beast", level::debug, false},
      {"trace,qvx=off", "qvx", level::error, false},
      {"INFO", "qvx", level::info, true},
      {"verbose", "qvx", level::error, false},
      {"verbose,curl=error", "curl", level::error, true},
      {"", "qvx", level::error, false},
      {"info,debug", "qvx", level::debug, true},  // a later equal directive wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    auto f = qvx::client::log_filter::parse(c.filter);
    EXPECT_EQ(f.enabled(c.target, c.lv), c.enabled);
  }
}

TEST(LogFilter, ReportsAndSkipsBadDirectives) {
  std::vector<std::string> problems;
  auto f = qvx::client::log_filter::parse("verbose,,a=loud,=info,info", &problems);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].rfind("ignoring `verbose`: ", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1].rfind("ignoring `a=loud`: ", 0), 0u) << problems[1];
  EXPECT_EQ(problems[2].rfind("ignoring `=info`: ", 0), 0u) << problems[2];
  EXPECT_TRUE(f.enabled("anything", level::info));
  EXPECT_EQ(f.max_level(), level::info);
}

TEST(LogFilter, TextOrder) {
  EXPECT_EQ(qvx::client::log_filter_text("debug", nullptr), "debug,curl=error,beast=info,");
  EXPECT_EQ(qvx::client::log_filter_text("info", "x=trace"), "info,curl=error,beast=info,x=trace");
  EXPECT_EQ(qvx::client::log_filter_text("info", "x=trace,\xff"), "info,curl=error,beast=info,");
}

TEST(LogLine, GoldenFormat) {
  // 2025-03-07 06:05:03 UTC
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1741327503));
  EXPECT_EQ(qvx::client::format_log_line(when, 3h, level::info, "qvx", "hello", false),
            "2025-03-07 09:05:03  INFO qvx: hello\n");
  EXPECT_EQ(qvx::client::format_log_line(when, -7h, level::trace, "a::b", "x", false),
            "2025-03-06 23:05:03 TRACE a::b: x\n");
  EXPECT_EQ(qvx::client::format_log_line(when, 0s, level::warn, "t", "m", true),
            "\x1b[2m2025-03-07 06:05:03\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m\n");
}

TEST(LogLine, OffsetFollowsTimeZone) {
  std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool had = std::getenv("TZ") != nullptr;
  ::setenv("TZ", "<+0530>-5:30", 1);
  ::tzset();
  EXPECT_EQ(qvx::client::local_utc_offset(), 5h + 30min);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(qvx::client::local_utc_offset(), 0s);
  if (had)
    ::setenv("TZ", old.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

qvx::client::log_settings settings_for(const fs::path& file, int stderr_fd) {
  qvx::client::log_settings s;
  s.file = file;
  s.stderr_fd = stderr_fd;
  s.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1741327503)); };
  s.utc_offset = 0s;
  return s;
}

TEST(LogWriter, WritesFilteredLinesAndAppends) {
  temp_dir dir;
  stderr_file err;
  auto file = dir.path / "client.log";
  {
    std::ofstream(file) << "earlier run\n";
    auto s = settings_for(file, err.fd);
    s.log_level = "info";
    auto guard = qvx::client::init_logging(std::move(s));
    ASSERT_TRUE(guard) << guard.error().joined();
    QVX_DEBUG("qvx", "hidden {}", 1);
    QVX_INFO("qvx", "shown {}", 2);
    QVX_ERROR("quorvex_client::base", "also shown");
  }
  EXPECT_EQ(slurp(file),
            "earlier run\n"
            "2025-03-07 06:05:03  INFO qvx: shown 2\n"
            "2025-03-07 06:05:03 ERROR quorvex_client::base: also shown\n");
  EXPECT_EQ(err.text(), "");
}

// What a process that ends with _exit relies on: every queued line is in the file
// once shut_down_logging returns, and nothing is logged afterwards.
// Text from the server or the network inside a line (an address, an error) cannot
// forge a line of the file or reach the terminal: its control characters come
// escaped, in the file and in the console copy alike.
TEST(LogWriter, ControlCharactersInALineAreEscaped) {
  temp_dir dir;
  stderr_file err;
  auto file = dir.path / "client.log";
  {
    auto s = settings_for(file, err.fd);
    s.verbose = true;
    s.log_level = "info";
    auto guard = qvx::client::init_logging(std::move(s));
    ASSERT_TRUE(guard);
    QVX_INFO("qvx", "Redirecting to {}", "x\r\n2026-01-01 00:00:00  INFO qvx: forged\x1b[2J\t\x07\x7f\xc2\x9b\\n \"\xd0\xaf\"");
  }
  const std::string escaped =
      "Redirecting to x\\r\\n2026-01-01 00:00:00  INFO qvx: forged\\u{1b}[2J\\t\\u{7}\\u{7f}\\u{9b}\\n \"\xd0\xaf\"\n";
  EXPECT_EQ(slurp(file), "2025-03-07 06:05:03  INFO qvx: " + escaped);
  EXPECT_EQ(err.text(), "\x1b[2m2025-03-07 06:05:03\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mqvx:\x1b[0m " + escaped);
}

TEST(LogWriter, ShutDownWritesEveryQueuedLineBeforeReturning) {
  temp_dir dir;
  stderr_file err;
  auto file = dir.path / "client.log";
  auto s = settings_for(file, err.fd);
  s.log_level = "info";
  auto guard = qvx::client::init_logging(std::move(s));
  ASSERT_TRUE(guard) << guard.error().joined();
  for (int i = 0; i < 2000; ++i) QVX_INFO("qvx", "line {}", i);
  qvx::client::shut_down_logging();
  const std::string text = slurp(file);
  EXPECT_NE(text.find("INFO qvx: line 1999\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
  QVX_INFO("qvx", "after the end");
  guard->release();
  EXPECT_EQ(slurp(file), text);
}

// Whether one of this process's threads has the name `name` (a sanitizer may run
// threads of its own, so threads are not counted). Waits up to `wait` for it.
bool has_thread(std::string_view name, std::chrono::milliseconds wait = 0ms) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::string comm = slurp(task.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == name) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// The agent's log holds its start-up lines until the command starts, then writes
// them on the calling thread: a command that logs nothing after that (most that
// never connect) ends without ever starting the writer thread. Lines keep their
// order whichever thread writes them.
// The agent's kind of log: INFO and up, writer deferred.
qvx::client::log_settings deferred_settings(const fs::path& file, int stderr_fd) {
  auto s = settings_for(file, stderr_fd);
  s.log_level = "info";
  s.deferred_writer = true;
  return s;
}

TEST(LogWriter, DeferredWriterStartsWithTheFirstLineAfterTheHandOver) {
  const std::string line = "2025-03-07 06:05:03  INFO qvx: line ";
  for (const bool later_line : {false, true}) {
    SCOPED_TRACE(later_line ? "a line after the hand-over" : "none after it");
    temp_dir dir;
    stderr_file err;
    auto file = dir.path / "client.log";
    auto guard = qvx::client::init_logging(deferred_settings(file, err.fd));
    ASSERT_TRUE(guard) << guard.error().joined();
    QVX_INFO("qvx", "line {}", 1);
    QVX_INFO("qvx", "line {}", 2);
    EXPECT_EQ(slurp(file), "");
    guard->hand_over_to_writer();
    EXPECT_EQ(slurp(file), line + "1\n" + line + "2\n");
    EXPECT_FALSE(has_thread("qvx-log"));
    if (later_line) {
      QVX_INFO("qvx", "line {}", 3);
      EXPECT_TRUE(has_thread("qvx-log", 5s));
    }
    guard->release();
    EXPECT_FALSE(has_thread("qvx-log"));
    EXPECT_EQ(slurp(file), line + "1\n" + line + "2\n" + (later_line ? line + "3\n" : ""));
    EXPECT_EQ(err.text(), "");
  }
  // Released without a hand-over (a command that failed to start): every line is
  // written by the releasing thread.
  temp_dir dir;
  auto file = dir.path / "client.log";
  auto guard = qvx::client::init_logging(deferred_settings(file, 2));
  ASSERT_TRUE(guard);
  for (int i = 0; i < 3; ++i) QVX_INFO("qvx", "line {}", i);
  guard->release();
  EXPECT_EQ(slurp(file), line + "0\n" + line + "1\n" + line + "2\n");
}

TEST(LogWriter, DefaultLevelStartsWithTracingLine) {
  temp_dir dir;
  stderr_file err;
  auto file = dir.path / "client.log";
  {
    auto s = settings_for(file, err.fd);
    s.log_level = "verbose";
    s.verbose = true;
    auto bad = qvx::client::init_logging(std::move(s));
    ASSERT_TRUE(bad);
    QVX_ERROR("qvx", "not recorded");
  }
  EXPECT_EQ(slurp(file), "");
  EXPECT_EQ(err.text().rfind("ignoring `verbose`: ", 0), 0u) << err.text();
  {
    auto guard = qvx::client::init_logging(settings_for(file, err.fd));
    ASSERT_TRUE(guard);
    // A second logger while one runs is refused.
    auto second = qvx::client::init_logging(settings_for(dir.path / "other.log", err.fd));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Failed to set global default subscriber");
  }
  EXPECT_EQ(slurp(file), "2025-03-07 06:05:03 DEBUG quorvex_common::logging: Tracing initialized (debug)\n");
}

TEST(LogWriter, VerboseCopiesColouredLinesToStderr) {
  temp_dir dir;
  stderr_file err;
  {
    auto s = settings_for(dir.path / "client.log", err.fd);
    s.verbose = true;
    s.log_level = "info";
    auto guard = qvx::client::init_logging(std::move(s));
    ASSERT_TRUE(guard);
    QVX_INFO("qvx", "hi");
  }
  EXPECT_EQ(err.text(), "\x1b[2m2025-03-07 06:05:03\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mqvx:\x1b[0m hi\n");
}

TEST(LogWriter, RotatesIntoTwoPredecessors) {
  temp_dir dir;
  stderr_file err;
  auto file = dir.path / "client.log";
  const std::string line_text = "2025-03-07 06:05:03  INFO qvx: line ";
  {
    auto s = settings_for(file, err.fd);
    s.log_level = "info";
    s.rotate_bytes = 2 * (line_text.size() + 2);  // two lines per file
    auto guard = qvx::client::init_logging(std::move(s));
    ASSERT_TRUE(guard);
    for (int i = 0; i < 9; ++i) QVX_INFO("qvx", "line {}", i);
  }
  auto lines = [&](std::initializer_list<int> ids) {
    std::string out;
    for (int i : ids) out += line_text + std::to_string(i) + "\n";
    return out;
  };
  EXPECT_EQ(slurp(file), lines({8}));
  EXPECT_EQ(slurp(dir.path / "client.log.1"), lines({6, 7}));
  EXPECT_EQ(slurp(dir.path / "client.log.2"), lines({4, 5}));
  EXPECT_FALSE(fs::exists(dir.path / "client.log.3"));
  EXPECT_EQ(err.text(), "");
}

TEST(LogWriter, FailedRotationWarnsAndGoesOn) {
  temp_dir dir;
  stderr_file err;
  auto file = dir.path / "client.log";
  // A non-empty directory where the oldest log goes cannot be deleted or replaced.
  fs::create_directories(dir.path / "client.log.2" / "keep");
  {
    auto s = settings_for(file, err.fd);
    s.log_level = "info";
    s.rotate_bytes = 10;
    auto guard = qvx::client::init_logging(std::move(s));
    ASSERT_TRUE(guard);
    QVX_INFO("qvx", "first");
    QVX_INFO("qvx", "second");
  }
  EXPECT_EQ(slurp(file), "2025-03-07 06:05:03  INFO qvx: second\n");
  EXPECT_EQ(slurp(dir.path / "client.log.1"), "2025-03-07 06:05:03  INFO qvx: first\n");
  EXPECT_EQ(err.text().rfind("WARNING: Failed to rotate logfile " + file.string() + ": ", 0), 0u)
      << err.text();
}

// Renames that keep failing (both predecessors are non-empty directories) leave
// the full file in place. The writer takes the file's real size before each batch,
// so every batch would find it full: it tries again, and warns, only once the file
// has grown by the rotation size since the failed attempt, or once it is due
// again after someone else emptied it. Once the renames can succeed, that next
// attempt rotates.
TEST(LogWriter, FailedRotationIsRetriedOncePerRotationSize) {
  temp_dir dir;
  stderr_file err;
  const auto file = dir.path / "client.log";
  fs::create_directories(dir.path / "client.log.1" / "keep");
  fs::create_directories(dir.path / "client.log.2" / "keep");
  const std::string line_text = "2025-03-07 06:05:03  INFO qvx: line ";
  const std::size_t line_size = line_text.size() + 4;  // three digits and the line end
  auto s = settings_for(file, err.fd);
  s.log_level = "info";
  s.rotate_bytes = 10 * line_size;
  auto guard = qvx::client::init_logging(std::move(s));
  ASSERT_TRUE(guard);
  // One line per batch: the writer has written a line before the next is logged.
  std::uintmax_t written = 0;
  auto wait_for_growth = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      if (!ec && size != written) {
        written = size;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  };
  auto warnings = [&] {
    const auto text = err.text();
    std::size_t n = 0;
    for (auto at = text.find("WARNING: Failed to rotate logfile"); at != std::string::npos;
         at = text.find("WARNING: Failed to rotate logfile", at + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 150; ++i) {
    QVX_INFO("qvx", "line {:03}", i);
    ASSERT_TRUE(wait_for_growth()) << "line " << i;
  }
  // Attempts before lines 10, 20, ..., 140: one warning each.
  EXPECT_EQ(warnings(), 14u) << err.text();
  EXPECT_EQ(fs::file_size(file), 150 * line_size) << "nothing lost";

  // Emptied by someone else, the file is due again at the rotation size.
  fs::resize_file(file, 0);
  written = 0;
  for (int i = 150; i < 160; ++i) {
    QVX_INFO("qvx", "line {:03}", i);
    ASSERT_TRUE(wait_for_growth()) << "line " << i;
  }
  EXPECT_EQ(warnings(), 14u) << err.text();
  QVX_INFO("qvx", "line {:03}", 160);
  ASSERT_TRUE(wait_for_growth());
  EXPECT_EQ(warnings(), 15u) << err.text();

  // The way cleared, the next attempt (before line 170) rotates.
  fs::remove_all(dir.path / "client.log.1");
  fs::remove_all(dir.path / "client.log.2");
  for (int i = 161; i < 180; ++i) {
    QVX_INFO("qvx", "line {:03}", i);
    ASSERT_TRUE(wait_for_growth()) << "line " << i;
  }
  guard->release();
  EXPECT_EQ(warnings(), 15u) << err.text();
  EXPECT_EQ(fs::file_size(dir.path / "client.log.1"), 20 * line_size);
  EXPECT_EQ(slurp(dir.path / "client.log.1").rfind(line_text + "150\n", 0), 0u);
  EXPECT_EQ(slurp(file).rfind(line_text + "170\n", 0), 0u);
  EXPECT_EQ(fs::file_size(file), 10 * line_size);
}

// Two agents in one home share client.log: a quiet one (the long-running service)
// and a busy one, played here by plain appends and renames. The quiet one rotates
// by the file's real size, and once the file it writes has been rotated away, its
// lines go to the current file, never to a renamed (and later deleted) one.
TEST(LogWriter, EveryAgentsLinesLandInTheCurrentFile) {
  temp_dir dir;
  stderr_file err;
  const auto file = dir.path / "client.log";
  const auto one = dir.path / "client.log.1", two = dir.path / "client.log.2";
  const std::string line = "2025-03-07 06:05:03  INFO qvx: ";
  auto s = settings_for(file, err.fd);
  s.log_level = "info";
  s.rotate_bytes = 100;
  auto guard = qvx::client::init_logging(std::move(s));
  ASSERT_TRUE(guard);
  auto other_agent_writes = [](const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::app) << text;
  };
  // The writer thread writes in its own time.
  auto written = [](const fs::path& p, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (slurp(p).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };

  QVX_INFO("qvx", "quiet 1");
  ASSERT_TRUE(written(file, "quiet 1"));
  // The busy agent takes the file past the limit: the quiet one's next line rotates.
  const std::string busy(150, 'b');
  other_agent_writes(file, busy + "\n");
  QVX_INFO("qvx", "quiet 2");
  ASSERT_TRUE(written(file, "quiet 2"));
  EXPECT_EQ(slurp(file), line + "quiet 2\n");
  EXPECT_EQ(slurp(one), line + "quiet 1\n" + busy + "\n");

  // The busy agent rotates: the quiet one follows to the new file.
  std::error_code ec;
  fs::rename(one, two, ec);
  fs::rename(file, one);
  other_agent_writes(file, "busy 1\n");
  QVX_INFO("qvx", "quiet 3");
  ASSERT_TRUE(written(file, "quiet 3"));
  EXPECT_EQ(slurp(file), "busy 1\n" + line + "quiet 3\n");
  EXPECT_EQ(slurp(one), line + "quiet 2\n");
  guard->release();
  EXPECT_EQ(err.text(), "");
}

TEST(LogWriter, UnopenableFileIsAnError) {
  temp_dir dir;
  auto r = qvx::client::init_logging(settings_for(dir.path / "missing" / "client.log", 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to create rolling file appender");
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[1],
            "Cannot open \"" + (dir.path / "missing" / "client.log").string() + "\": No such file or directory (os error 2)")
      << "the cause names the file";
}

TEST(LogWriter, FifoNeverBlocks) {
  temp_dir dir;
  stderr_file err;
  auto fifo = dir.path / "client.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a reader, opening fails at once instead of waiting for one.
  auto none = qvx::client::init_logging(settings_for(fifo, err.fd));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Failed to create rolling file appender");

  // With a reader that never reads, the pipe fills up and lines are dropped.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto started = std::chrono::steady_clock::now();
  {
    auto s = settings_for(fifo, err.fd);
    s.log_level = "info";
    auto guard = qvx::client::init_logging(std::move(s));
    ASSERT_TRUE(guard);
    for (int i = 0; i < 20000; ++i) QVX_INFO("qvx", "a line that fills the pipe {}", i);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::close(reader);
}

TEST(PanicLine, NamesTheThread) {
  const boost::source_location where("f.cpp", 3, "");
  EXPECT_EQ(qvx::panic_line("m", where), "thread 'main' panicked at 'm': f.cpp:3");
  std::string unnamed, named;
  std::thread([&] { unnamed = qvx::panic_line("m", where); }).join();
  std::thread([&] {
    ::pthread_setname_np(::pthread_self(), "worker");
    named = qvx::panic_line("", where);
  }).join();
  EXPECT_EQ(unnamed, "thread '<unnamed>' panicked at 'm': f.cpp:3");
  EXPECT_EQ(named, "thread 'worker' panicked at '(no message)': f.cpp:3");
}

TEST(LogWriterDeathTest, PanicLineIsWrittenBeforeAbort) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this temp_dir
  temp_dir dir;
  auto file = dir.path / "client.log";
  EXPECT_DEATH(
      {
        auto guard = qvx::client::init_logging(settings_for(file, 2));
        if (!guard) std::exit(3);
        qvx::panic("invariant broken");
      },
      "");
  std::string text = slurp(file);
  EXPECT_NE(text.find("2025-03-07 06:05:03 ERROR panic: thread 'main' panicked at 'invariant broken': "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("logging_test.cpp:"), std::string::npos);
}

}  // namespace
