// Drives the built qvx binary: exit statuses, which stream gets what, and the
// exact texts of start-up failures.

#include "client/startup.hpp"
#include "client/process/child.hpp"
#include "client/process/stop_watcher.hpp"

#include "client/config.hpp"
#include "client/upgrade/update_script.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/proc_children.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvx::test::slurp;
using qvx::test::temp_dir;

// Runs qvx with exactly `env` as its environment and /dev/null as input.
qvx::test::process_result run_qvx(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return qvx::test::run_process(QVX_BINARY_PATH, args, env);
}

struct home_fixture {
  temp_dir dir;
  std::vector<std::string> env() const { return {"HOME=" + dir.path.string()}; }
  fs::path cache() const { return dir.path / ".cache" / "quorvex"; }
  fs::path config() const { return dir.path / ".config" / "quorvex" / "client.toml"; }
};

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(Binary, ArgvTable) {
  enum stream { out, err };
  struct {
    std::vector<std::string> args;
    int status;
    stream where;
    std::string first;  // first line of that stream
  } cases[] = {
      {{}, 2, err, "Quorvex CLI client for secure tunnel and service publishing"},
      {{"-V"}, 0, out, "quorvex-client 3.5.1056"},
      {{"--version"}, 0, out, "quorvex-client 3.5.1056-20260831165424-stable (" QVX_DEFAULT_DOMAIN ")"},
      {{"--help"}, 0, out, "Quorvex CLI client for secure tunnel and service publishing"},
      {{"help", "publish"}, 0, out, "Register service and run it"},
      {{"help", "break"}, 0, out, "Break current operation (used internally)"},
      {{"-v", "-v", "ls"}, 2, err, "error: the argument '--verbose' cannot be used multiple times"},
      {{"ls", "--verbose"}, 2, err, "error: unexpected argument '--verbose' found"},
      {{"publish", "http", "80", "-H", "novalue"}, 2, err,
       "error: invalid value 'novalue' for '--header <HEADERS>': Invalid Header format (should be 'name:value'): "
       "novalue"},
      {{"publish", "http", "80", "-A", "bob:Admin"}, 2, err,
       "error: invalid value 'bob:Admin' for '--acl <ACL>': Invalid role: Admin"},
      {{"publish", "http", "80", "-R", "redirect"}, 2, err,
       "error: invalid value 'redirect' for '--rule <RULES>': FILTER_REDIRECT requires action_value: redirect"},
      {{"ping", "-N", "2147483648"}, 2, err,
       "error: invalid value '2147483648' for '--num <NUM>': number does not fit into a 32-bit integer"},
      {{"get", "\xff"}, 2, err, "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    home_fixture home;
    auto r = run_qvx(c.args, home.env());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(first_line(c.where == out ? r.out : r.err), c.first);
    EXPECT_EQ(c.where == out ? r.err : r.out, "");
    // Parsing creates nothing.
    EXPECT_FALSE(fs::exists(home.dir.path / ".cache"));
    EXPECT_FALSE(fs::exists(home.dir.path / ".config"));
  }
}

TEST(Binary, HiddenBreakIsACommand) {
  home_fixture home;
  auto r = run_qvx({"break"}, home.env());
  EXPECT_NE(r.status, 2);
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
}

TEST(Binary, FirstRunCreatesLogAndConfig) {
  home_fixture home;
  auto r = run_qvx({"ls"}, home.env());
  // The command itself fails: only its message, and the log's last line says so.
  EXPECT_EQ(r.status, 1);
  ASSERT_NE(r.err, "");
  EXPECT_EQ(r.err.find("Error: "), std::string::npos);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  std::string log = slurp(home.cache() / "client.log");
  EXPECT_NE(log.find(" DEBUG quorvex_common::logging: Tracing initialized (debug)\n"), std::string::npos) << log;
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(last.find(" ERROR qvx: Exiting with error: " + r.err), std::string::npos) << last;
  std::string config = slurp(home.config());
  ASSERT_NE(config, "");

  auto again = run_qvx({"ls"}, home.env());
  EXPECT_EQ(slurp(home.config()), config);  // same agent_id
  EXPECT_GT(slurp(home.cache() / "client.log").size(), log.size());  // appended
}

TEST(Binary, FileSystemErrorsNameTheirFile) {
  home_fixture home;
  const fs::path conf = home.dir.path / "missing-dir" / "client.toml";
  auto r = run_qvx({"--conf", conf.string(), "get", "server"}, home.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to write the default config\n    1: Cannot write \"" + conf.string() +
                       "\": No such file or directory (os error 2)\n"),
            std::string::npos)
      << r.err;

  // A log file that cannot be opened is named as such, not left to look like a
  // configuration fault.
  home_fixture other;
  fs::create_directories(other.cache() / "client.log");
  r = run_qvx({"get", "server"}, other.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to create rolling file appender\n    2: Cannot open \"" +
                       (other.cache() / "client.log").string() + "\": Is a directory (os error 21)\n"),
            std::string::npos)
      << r.err;

  // `set` when the configuration's folder went away (or cannot be written).
  auto config = qvx::client::default_client_config();
  ASSERT_TRUE(config);
  config->config_path = home.dir.path / "gone" / "client.toml";
  auto saved = qvx::client::save_config(*config);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Cannot write \"" + config->config_path.string() +
                                         "\": No such file or directory (os error 2)");
}

TEST(Binary, ResultsThatCannotBeWrittenFailTheCommand) {
  home_fixture home;
  temp_dir out;
  const std::string env = "env -i HOME=" + home.dir.path.string() + " ";
  const std::string err = (out.path / "err").string();
  for (const std::string args : {"options", "get server", "--version"}) {
    SCOPED_TRACE(args);
    EXPECT_FALSE(qvx::test::run_command(env + QVX_BINARY_PATH " " + args + " > /dev/full 2> " + err));
    EXPECT_EQ(slurp(err), "Failed to write to standard output: No space left on device (os error 28)\n");
    // A reader that is gone is no failure: it had what it wanted.
    EXPECT_TRUE(qvx::test::run_command("bash -c 'set -o pipefail; " + env + QVX_BINARY_PATH " " + args + " 2> " +
                                       err + " | head -c0'"));
    EXPECT_EQ(slurp(err), "");
  }
}

TEST(Binary, StartupFailures) {
  home_fixture home;
  fs::path blocker = home.dir.path / "file";
  std::ofstream(blocker) << "x";
  auto r = run_qvx({"ls"}, {"HOME=" + home.dir.path.string(), "XDG_CACHE_HOME=" + blocker.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to initialize config\n\nCaused by:\n    0: Can't create log dir\n"
            "    1: Cannot create \"" + (blocker / "quorvex").string() + "\": Not a directory (os error 20)\n");

  fs::path conf = home.dir.path / "missing.toml";
  r = run_qvx({"--readonly", "--conf", conf.string(), "ls"}, home.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to initialize config\n\nCaused by:\n    0: Failed to read the config \"" +
                       conf.string() + "\"\n    1: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(conf));

  fs::path broken = home.dir.path / "broken.toml";
  std::ofstream(broken) << "agent_id = 1\n";
  r = run_qvx({"-c", broken.string(), "ls"}, home.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Failed to initialize config\n\nCaused by:\n    0: Configuration is invalid. Please "
                        "refer to the configuration specification.\n    1: invalid type: integer `1`",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(slurp(broken), "agent_id = 1\n");

  // Relative XDG_CACHE_HOME is ignored in favour of ~/.cache: in a home of its own
  // (the runs above made a log already), started in that home, where a relative
  // folder would land.
  home_fixture fresh;
  r = qvx::test::run_process("/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" get server", QVX_BINARY_PATH,
                                         fresh.dir.path.string()},
                             {"HOME=" + fresh.dir.path.string(), "XDG_CACHE_HOME=rel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(fresh.cache() / "client.log"));
  EXPECT_FALSE(fs::exists(fresh.dir.path / "rel"));
}

// Started with a standard stream closed, the log file must not take its number:
// the token and the error line would be written into client.log.
TEST(Binary, ClosedStandardStreamsNeverReachTheLog) {
  home_fixture home;
  ASSERT_EQ(run_qvx({"set", "token", "secret-token-4711"}, home.env()).status, 0);
  struct row {
    std::string name, redirect, args;
    int status;
  } rows[] = {
      {"stdout closed", ">&-", "get token", 0},
      {"stderr closed", "2>&-", "get secret-option-4712", 1},
      {"all three closed", "<&- >&- 2>&-", "get token", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = qvx::test::run_process("/bin/sh", {"-c", "exec \"$0\" " + r.args + " " + r.redirect, QVX_BINARY_PATH},
                                      home.env());
    EXPECT_EQ(got.status, r.status) << got.err;
    const std::string log = slurp(home.cache() / "client.log");
    EXPECT_EQ(log.find("secret-token-4711"), std::string::npos) << log;
    // Only log lines, each with its time stamp: no stray result or error line.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(std::regex_search(line, std::regex("^\\d{4}-\\d\\d-\\d\\d "))) << line;
  }
}

TEST(Binary, NoHomeDirectory) {
  const uid_t stranger = 54321;
  if (::geteuid() != 0 || ::getpwuid(stranger) != nullptr || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and a uid without an entry";
  auto r = qvx::test::run_process("/usr/bin/setpriv",
                                   {"--reuid=" + std::to_string(stranger), "--regid=" + std::to_string(stranger),
                                    "--clear-groups", QVX_BINARY_PATH, "ls"},
                                   {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to initialize config\n\nCaused by:\n    Can't get cache dir\n");
}

int cleanup_fd = -1;

// How a test child idles until the signal under test ends it. Not pause(): under
// ThreadSanitizer a signal that arrives outside a blocking call is only handed to
// our handler at the thread's next intercepted call, and pause() would then sleep
// for ever with the handler never run. Each short sleep is such a call.
// ThreadSanitizer also stops running handlers at all, on the main thread of a
// child forked while the forking process had other threads (it ignores every
// interception there until exec): no way of waiting helps then. So these tests
// fork only while the test process has no thread of its own, and anything that
// starts one (a spawn) runs in a child.
[[noreturn]] void idle_until_ended() {
  for (;;) ::usleep(10000);
}

// Reads up to `n` bytes from `fd` within `limit`: fewer when every writer has gone
// or time is up, so a step the child never takes fails an assertion, not the
// test's time limit.
std::string read_for(int fd, std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (got.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[64];
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// Reads one line (without its end) within `limit`.
std::string read_line_for(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::string c = read_for(fd, 1, std::max(left, std::chrono::milliseconds(0)));
    if (c.empty() || c == "\n") return line;
    line += c;
  }
}

// The wait status of child `pid` once it has ended, within `limit`; nullopt when it
// still runs then, in which case it is killed and reaped.
std::optional<int> wait_child_for(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    while (::poll(&ended, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

constexpr std::chrono::seconds bounded{30};

// How a stop signal ends the agent: SIGINT with status 1, the others as the signal
// itself would.
void expect_ended_by(std::optional<int> status, int sig) {
  ASSERT_TRUE(status.has_value()) << "still running: killed";
  if (sig == SIGINT) {
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
  } else {
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), sig);
  }
}

std::string signal_name(int sig) { return std::string("SIG") + ::sigabbrev_np(sig); }

// Waits up to `limit` for process `pid` (any process) to end; true when it has.
bool ends_within(int pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ended{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&ended, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  return r == 1;
}

TEST(Startup, SigintEndsWithStatusOne) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cleanup_fd = ready[1];
    qvx::client::set_sigint_cleanup(+[] { (void)::write(cleanup_fd, "c", 1); });
    if (!qvx::client::install_sigint_watcher()) ::_exit(3);
    (void)::write(ready[1], "r", 1);
    idle_until_ended();
  }
  ::close(ready[1]);
  ASSERT_EQ(read_for(ready[0], 1, bounded), "r");
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  expect_ended_by(wait_child_for(pid, bounded), SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  EXPECT_EQ(read_for(ready[0], 1, bounded), "c") << "the cleanup ran first";
  ::close(ready[0]);
}

// A command that gives the watcher no work (most) never starts its thread: the
// stop signals then end the process from the handler, just as the watcher would.
// The first work starts it.
TEST(Startup, WatcherThreadStartsWithItsFirstWork) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool with_work : {false, true}) {
      SCOPED_TRACE(signal_name(sig) + (with_work ? " with work" : ""));
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // By name: a sanitizer may run threads of its own. The watcher names itself
        // once it runs, so its name is waited for (bounded).
        auto watcher = [](std::chrono::milliseconds wait) {
          const auto deadline = std::chrono::steady_clock::now() + wait;
          for (;;) {
            for (const auto& task : fs::directory_iterator("/proc/self/task"))
              if (slurp(task.path() / "comm") == "qvx-ctrlc\n") return 'y';
            if (std::chrono::steady_clock::now() >= deadline) return 'n';
            ::usleep(1000);
          }
        };
        // Whoever started the test may have had hang-ups ignored.
        ::signal(SIGHUP, SIG_DFL);
        if (!qvx::client::install_sigint_watcher()) ::_exit(3);
        char seen[2] = {watcher(std::chrono::milliseconds(0)), '-'};
        cleanup_fd = ready[1];
        if (with_work) {
          qvx::client::set_sigint_cleanup(+[] { (void)::write(cleanup_fd, "c", 1); });
          seen[1] = watcher(std::chrono::seconds(5));
        }
        (void)::write(ready[1], seen, 2);
        idle_until_ended();
      }
      ::close(ready[1]);
      const std::string seen = read_for(ready[0], 2, bounded);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0], 'n');
      EXPECT_EQ(seen[1], with_work ? 'y' : '-');
      ASSERT_EQ(::kill(pid, sig), 0);
      expect_ended_by(wait_child_for(pid, bounded), sig);
      if (with_work) {
        EXPECT_EQ(read_for(ready[0], 1, bounded), "c") << "the cleanup ran";
      }
      ::close(ready[0]);
    }
  }
}

// Started with hang-ups ignored (nohup), the agent is meant to outlive its terminal.
TEST(Startup, HangUpIgnoredAtStartStaysIgnored) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    if (!qvx::client::install_sigint_watcher()) ::_exit(3);
    (void)::write(ready[1], "r", 1);
    idle_until_ended();
  }
  ::close(ready[1]);
  ASSERT_EQ(read_for(ready[0], 1, bounded), "r");
  // A hang-up that is not ignored ends the process before the SIGTERM is seen.
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_ended_by(wait_child_for(pid, bounded), SIGTERM);
  ::close(ready[0]);
}

// Supervised programs run in groups of their own, out of reach of the terminal's
// Ctrl-C and hang-up: an agent stopped by SIGINT, SIGTERM or SIGHUP stops them, and
// what they forked, itself before it ends.
TEST(Startup, StopSignalsStopSupervisedProgramsFirst) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_name(sig));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGHUP, SIG_DFL);
      if (!qvx::client::install_sigint_watcher()) ::_exit(3);
      qvx::client::spawn_request request{"sh", {"-c", "sleep 100 & echo $!; wait"}, std::nullopt, {}};
      auto started = qvx::client::child::start(request);
      if (!started) ::_exit(4);
      // The program's pid and its own child's, for the test to watch.
      std::string line = std::to_string(started->pid()) + " " + read_line_for(started->take_stdout(), bounded) + "\n";
      (void)::write(ready[1], line.data(), line.size());
      idle_until_ended();
    }
    ::close(ready[1]);
    std::istringstream in(read_line_for(ready[0], bounded));
    ::close(ready[0]);
    int program = 0, forked = 0;
    ASSERT_TRUE(in >> program >> forked) << in.str();

    ASSERT_EQ(::kill(pid, sig), 0);
    expect_ended_by(wait_child_for(pid, bounded), sig);
    for (const int p : {program, forked}) EXPECT_TRUE(ends_within(p, std::chrono::seconds(10))) << "left running: " << p;
  }
}

// Whether SIGTERM has reached process `pid`, which blocks it: a signal sent to a
// process stays pending there. Empty when the process is gone.
std::optional<bool> term_pending(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::optional<bool> pending;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 && (line.find("Z (") != std::string::npos || line.find("X (") != std::string::npos))
      return std::nullopt;
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      const auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      pending = pending.value_or(false) || (mask & (1ull << (SIGTERM - 1))) != 0;
    }
  }
  return pending;
}

// The parent-death signal is the kernel's: it comes when the thread that forked
// ends, even while the process lives on, and only to what that thread started
// itself. A program must get it when the agent ends, not when the thread that asked
// for it ends; the update script of a hand-over, meant to outlive the agent, never.
TEST(Startup, OnlyTheAgentsEndSignalsItsPrograms) {
  // Blocks SIGTERM, says so on stdout and in the file named by its argument, waits.
  const std::vector<std::string> blocker{
      "/usr/bin/python3", "-c",
      "import signal, sys, time\n"
      "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])\n"
      "open(sys.argv[1], 'w').close()\n"
      "print('R', flush=True)\n"
      "time.sleep(60)\n"};
  temp_dir dir;
  {
    // In a process of its own: the test's must stay single-threaded (see
    // idle_until_ended), and the spawning thread outlives what it starts.
    SCOPED_TRACE("started from a thread that ends");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const auto ready = dir.path / "thread";
      std::optional<qvx::client::child> program;
      pid_t tid = 0;
      std::thread([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        qvx::client::spawn_request request{blocker[0], {blocker[1], blocker[2], ready.string()}, std::nullopt, {}};
        auto started = qvx::client::child::start(request);
        if (started) program = std::move(*started);
      }).join();
      std::string verdict = "not started";
      if (program) {
        // Gone from the task list only after the kernel is done with its end.
        const auto task = fs::path("/proc/self/task") / std::to_string(tid);
        const auto deadline = std::chrono::steady_clock::now() + bounded;
        while (fs::exists(task) && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
        const bool ran = read_line_for(program->take_stdout(), bounded) == "R";
        const auto pending = term_pending(program->pid());
        verdict = !ran || !pending ? "ended" : *pending ? "SIGTERM" : "running";
        program->signal(SIGKILL);
      }
      verdict += "\n";
      (void)::write(report[1], verdict.data(), verdict.size());
      ::_exit(0);
    }
    ::close(report[1]);
    EXPECT_EQ(read_line_for(report[0], bounded), "running");
    ::close(report[0]);
    EXPECT_TRUE(wait_child_for(pid, bounded).has_value());
  }
  for (const bool handover : {false, true}) {
    SCOPED_TRACE(handover ? "the update script of a hand-over, the agent killed" : "the agent killed");
    const auto ready = dir.path / (handover ? "handover" : "agent");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
      std::vector<std::string> argv = blocker;
      argv.push_back(ready.string());
      int pid = -1;
      std::optional<qvx::client::child> program;
      if (handover) {
        auto started = qvx::client::spawn_detached(argv, dir.path);
        if (!started) ::_exit(4);
        pid = *started;
      } else {
        qvx::client::spawn_request request{argv[0], {argv.begin() + 1, argv.end()}, std::nullopt, {}};
        auto started = qvx::client::child::start(request);
        if (!started) ::_exit(4);
        pid = started->pid();
        program = std::move(*started);
      }
      const auto deadline = std::chrono::steady_clock::now() + bounded;
      while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
      const std::string line = std::to_string(pid) + "\n";
      (void)::write(report[1], line.data(), line.size());
      idle_until_ended();
    }
    ::close(report[1]);
    const std::string line = read_line_for(report[0], bounded);
    ::close(report[0]);
    ASSERT_FALSE(line.empty());
    const int program = std::stoi(line);
    ASSERT_TRUE(fs::exists(ready));
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    ASSERT_TRUE(wait_child_for(agent, bounded).has_value());
    // The agent is reaped: whatever its end sends has been sent.
    EXPECT_EQ(term_pending(program), std::optional<bool>(!handover));
    ::kill(program, SIGKILL);
    EXPECT_TRUE(ends_within(program, bounded));
  }
}

// A program in a group of its own is stopped by the kernel (SIGTTIN) when it reads
// the terminal: a game server reading console commands, published from a shell,
// would freeze. With a terminal as the agent's input, the program reads nothing.
TEST(Startup, AProgramNeverReadsTheAgentsTerminal) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int terminal = -1;
  // The agent on a terminal of its own, as typed in a shell: its controlling
  // terminal, its input, and its group in the foreground.
  const pid_t agent = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    ::close(report[0]);
    qvx::client::spawn_request request{"sh", {"-c", "read -r command; echo serving; exec sleep 60"}, std::nullopt, {}};
    auto started = qvx::client::child::start(request);
    if (!started) ::_exit(4);
    // Its line, or "stopped" as soon as the kernel has stopped it.
    const int out = started->take_stdout();
    std::string verdict = "silent";
    const auto deadline = std::chrono::steady_clock::now() + bounded;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        verdict = read_line_for(out, bounded);
        break;
      }
      if (qvx::test::process_state(started->pid()) == 'T') {
        verdict = "stopped";
        break;
      }
    }
    verdict += "\n";
    (void)::write(report[1], verdict.data(), verdict.size());
    started->signal(SIGKILL);
    ::_exit(0);
  }
  ::close(report[1]);
  EXPECT_EQ(read_line_for(report[0], bounded), "serving");
  ::close(report[0]);
  EXPECT_TRUE(wait_child_for(agent, bounded).has_value());
  ::close(terminal);
}

// The user a process runs as, from /proc; -1 when it is gone.
int real_uid(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Uid:", 0) == 0) return std::stoi(line.substr(4));
  return -1;
}

// The kernel clears the parent-death signal of a program that changes its user (a
// web server started as root switches to its own): such a program, and what it
// forked, must still end with an agent killed outright, even while a copy of the
// agent forked without exec (as tests fork) lives on.
TEST(Startup, AProgramThatChangesItsUserEndsWithAKilledAgent) {
  constexpr int nobody = 65534;
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv: only root starts a program that changes its user";
  for (const bool with_copy : {false, true}) {
    SCOPED_TRACE(with_copy ? "a forked copy of the agent lives on" : "the agent alone");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
      ::close(report[0]);
      qvx::client::spawn_request request{"/usr/bin/setpriv",
                                         {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                                          "--clear-groups", "sh", "-c", "sleep 100 & echo $!; wait"},
                                         fs::path("/"),
                                         {}};
      auto started = qvx::client::child::start(request);
      if (!started) ::_exit(4);
      pid_t copy = 0;
      if (with_copy) {
        copy = ::fork();
        if (copy == 0) idle_until_ended();
      }
      // Printed once the user has changed: the program's pid and its own child's.
      std::string line = std::to_string(started->pid()) + " " + read_line_for(started->take_stdout(), bounded) +
                         " " + std::to_string(copy) + "\n";
      (void)::write(report[1], line.data(), line.size());
      idle_until_ended();
    }
    ::close(report[1]);
    std::istringstream in(read_line_for(report[0], bounded));
    ::close(report[0]);
    int program = 0, forked = 0, copy = 0;
    ASSERT_TRUE(in >> program >> forked >> copy) << in.str();
    EXPECT_EQ(real_uid(program), nobody);

    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    ASSERT_TRUE(wait_child_for(agent, bounded).has_value());
    EXPECT_EQ(qvx::test::live_processes_in_group_after(program, std::chrono::seconds(10)), std::vector<int>{});
    for (const int p : {program, forked}) EXPECT_TRUE(ends_within(p, std::chrono::seconds(1))) << "left running: " << p;
    if (!qvx::test::live_processes_in_group(program).empty()) ::kill(-program, SIGKILL);
    if (copy > 0) {
      ::kill(copy, SIGKILL);
      EXPECT_TRUE(ends_within(copy, bounded));
    }
  }
}

TEST(Startup, RaisesOpenFileLimit) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 2) ::_exit(0);
    lim.rlim_cur = lim.rlim_max / 2;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    qvx::client::raise_open_file_limit();
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::_exit(after.rlim_cur == after.rlim_max ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every start pays for each library the executable names; those needed only for
// some work are opened when that work first runs.
TEST(StartupLibraries, OnDemandLibrariesAreNotLinked) {
  for (const char* lib : {"libidn2", "libunistring", "libcurl", "libssl", "libcrypto", "libnettle", "libzip"}) {
    SCOPED_TRACE(lib);
    EXPECT_FALSE(qvx::test::run_command(std::string("ldd " QVX_BINARY_PATH " | grep -q ") + lib));
  }
}

}  // namespace
