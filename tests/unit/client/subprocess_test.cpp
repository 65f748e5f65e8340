/*
 * Runs the client's subprocess code against real child processes: one-shot runs through
 * run_subprocess, supervised runs through spawn_subprocess and its handle, the agent-wide
 * stop_all_children, and the stderr tail helper. One-shot runs go through run_into, a coroutine
 * that stores the runner's result in a caller-owned optional. The fixture pumps the io context
 * with run_until until that optional fills. Log output is captured with capture_guard and checked
 * line by line with has_line and count_level. Each fixture test ends in TearDown, which waits
 * until no child of this process remains, so a test that leaves a program running fails there.
 */
#include "client/l10n/l10n.hpp"
#include "client/process/subprocess.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "tests/support/io_fixture.hpp"
#include "tests/support/proc_children.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// True only when a captured record has exactly this level and exactly this whole message; a
// message that merely contains the text does not count.
bool has_line(const log::capture_sink& sink, log::level lv, std::string_view text) {
  for (const auto& r : sink.records())
    if (r.lvl == lv && r.message == text) return true;
  return false;
}

// Counts captured records of one level; the tests use it with the error level to show that a stop
// or a drop logged no error at all.
std::size_t count_level(const log::capture_sink& sink, log::level lv) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) n += r.lvl == lv;
  return n;
}

// Lets plain test code await the runner: the result, success or error, is moved into *out only
// after the await completes, so an empty *out means the run is still going or was cancelled first.
// commands is dereferenced, so it must not be null, and both pointers must outlive the coroutine.
asio::awaitable<void> run_into(std::string command, std::vector<std::string> args,
                               std::optional<std::filesystem::path> dir, std::optional<command_progress> progress,
                               environment_overlay env, plugin_command_receiver* commands,
                               supervision_settings settings, std::optional<result<void>>* out) {
  auto outcome = co_await run_subprocess(std::move(command), std::move(args), std::move(dir), std::move(progress),
                                         std::move(env), *commands, settings);
  out->emplace(std::move(outcome));
}

class SubprocessTest : public test::io_fixture {
 protected:
  // Runs a command to its end with an open command queue.
  result<void> run(std::string command, std::vector<std::string> args, environment_overlay env = {},
                   std::optional<std::filesystem::path> dir = std::nullopt,
                   std::optional<command_progress> progress = std::nullopt) {
    // tx stays alive until this function returns, so the runner never sees its command queue end
    // while the command runs.
    auto [tx, rx] = async::make_bounded_channel<proto::message>(1);
    std::optional<result<void>> out;
    spawn(run_into(std::move(command), std::move(args), std::move(dir), std::move(progress), std::move(env), &rx,
                   supervision_settings{}, &out));
    // Waits for at most 30 s of pumped io; on timeout the expectation fails and the "did not
    // finish" error below is returned instead of blocking forever.
    EXPECT_TRUE(run_until([&] { return out.has_value(); }, 30s));
    drain();
    return out ? std::move(*out) : result<void>(error("did not finish"));
  }

  // Empties a progress channel without waiting, collecting only what is already queued.
  std::vector<proto::message> take_all(progress_receiver& rx) {
    std::vector<proto::message> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Each fixture test must leave no child behind; the 10 s wait gives the runner time to reap
  // programs it killed before the fixture's own teardown runs.
  void TearDown() override {
    EXPECT_TRUE(run_until([] { return test::child_pids().empty(); }, 10s)) << "a child was left behind";
    io_fixture::TearDown();
  }
};

TEST_F(SubprocessTest, ExitStatusAndStderrTailMakeTheErrorText) {
  struct row {
    std::string script;
    std::string expected;  // empty: success
  };
  // The error text has the form "program: exit code N (tail)", with the stderr lines joined by
  // spaces. In the first row, a and b become "a b" and exit 3 gives "sh: exit code 3 (a b)". In
  // the TERM row the shell kills itself, which shows as code -1 with an empty tail.
  const std::vector<row> rows = {
      {"echo a>&2; echo b>&2; exit 3", "sh: exit code 3 (a b)"},
      {"kill -TERM $$", "sh: exit code -1 ()"},
      {"echo out; exit 0", ""},
      // A line ending without a newline still counts, and a CR before the newline goes.
      {"printf 'one\\r\\n' >&2; printf 'two' >&2; exit 1", "sh: exit code 1 (one two)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script);
    auto out = run("sh", {"-c", r.script});
    if (r.expected.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error().joined();
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), r.expected);
      // An exit failure is a single error with no wrapped cause, unlike the start failure in
      // MissingProgram, whose chain has two entries.
      EXPECT_EQ(out.error().chain().size(), 1u);
    }
  }
}

TEST_F(SubprocessTest, LogsTheCommandItsEnvironmentAndItsOutput) {
  log::capture_guard logs;
  test::temp_dir dir;
  // canonical resolves the temp path to the form the test expects pwd to print inside the child.
  const auto work = std::filesystem::canonical(dir.path);
  auto out = run("sh", {"-c", "echo \"$QVX_T1|$HOME|$(pwd)\"; printf '\\377ok\\n'; echo warn >&2"},
                 {{"QVX_T1", "v1"}, {"HOME", "/nowhere"}}, work);
  ASSERT_TRUE(out.has_value()) << out.error().joined();
  const auto& s = logs.sink();
  const std::string script = "echo \"$QVX_T1|$HOME|$(pwd)\"; printf '\\377ok\\n'; echo warn >&2";
  EXPECT_TRUE(has_line(s, log::level::info, "Executing command: sh -c " + script));
  // Only the overlay is listed, and HOME comes before QVX_T1 even though the overlay was given in
  // the other order.
  EXPECT_TRUE(has_line(s, log::level::info, R"(Environment: {"HOME": "/nowhere", "QVX_T1": "v1"})"));
  EXPECT_TRUE(has_line(s, log::level::info, "STDOUT: v1|/nowhere|" + work.string()));
  // Invalid UTF-8 is shown replaced and does not stop the reading.
  EXPECT_TRUE(has_line(s, log::level::info, "STDOUT: \xEF\xBF\xBDok"));
  // Stderr lines are logged at warn level, while stdout lines are logged at info.
  EXPECT_TRUE(has_line(s, log::level::warn, "STDERR: warn"));
  EXPECT_TRUE(has_line(s, log::level::info, "STDOUT EOF"));
  EXPECT_TRUE(has_line(s, log::level::info, "STDERR EOF"));
  EXPECT_TRUE(has_line(s, log::level::info, "Command executed successfully"));
}

TEST_F(SubprocessTest, OnlyTheStandardDescriptorsReachTheProgram) {
  // A descriptor of ours without close-on-exec must still stay ours.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  log::capture_guard logs;
  // $$ is the shell, so the listing shows the descriptors the shell inherited, not any that ls
  // opens for itself.
  auto out = run("sh", {"-c", "ls /proc/$$/fd"});
  ::close(leaky);
  ASSERT_TRUE(out.has_value()) << out.error().joined();
  std::vector<std::string> fds;
  for (const auto& r : logs.sink().records())
    if (r.message.rfind("STDOUT: ", 0) == 0) fds.push_back(r.message.substr(8));
  // Exactly 0, 1 and 2 means the open /dev/null descriptor, which lacks close-on-exec, did not
  // reach the program.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(SubprocessTest, MissingProgram) {
  auto out = run("/nonexistent/qvx-prog", {"x"});
  ASSERT_FALSE(out.has_value());
  // The outer message names the program and its quoted arguments; the chain holds two entries, and
  // code() reports ENOENT from the failed start.
  EXPECT_EQ(out.error().message(), "Failed to execute command: /nonexistent/qvx-prog [\"x\"]");
  ASSERT_EQ(out.error().chain().size(), 2u);
  EXPECT_EQ(out.error().code(), boost::system::error_code(ENOENT, boost::system::system_category()));

  // Supervised, the same failure is reported and recorded, not thrown.
  log::capture_guard logs;
  auto [tx, rx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  // 8080 is only a value the handle must hand back through port(); the argument list is empty,
  // hence [] in the messages.
  auto handle = spawn_subprocess(ctx.get_executor(), "/nonexistent/qvx-prog", {}, std::nullopt, {}, tx, 8080);
  // Replaces the test's sender with an empty one, so whatever reaches rx comes from the subprocess
  // task.
  tx = progress_sender{};
  ASSERT_TRUE(run_until([&] { return handle.failed(); }));
  EXPECT_EQ(handle.port(), 8080);
  EXPECT_EQ(handle.failure()->message(), "Failed to execute command: /nonexistent/qvx-prog []");
  // The logged line wraps the failure's own text once more, so the prefix appears twice.
  EXPECT_TRUE(has_line(logs.sink(), log::level::error,
                       "Failed to execute command: Failed to execute command: /nonexistent/qvx-prog []"));
  auto msgs = take_all(rx);
  // Exactly one message reaches the channel: an execute_failed error with the localized text and
  // an empty guid.
  ASSERT_EQ(msgs.size(), 1u);
  const auto* e = msgs[0].get_if<proto::error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, proto::error_kind::execute_failed);
  EXPECT_EQ(e->message, l10n::localize(l10n::key::error_execute_failed,
                                       {{"err", "Failed to execute command: /nonexistent/qvx-prog []"}}));
  EXPECT_EQ(e->guid, "");
}

// Dropping a supervised handle must kill the program as a break does, reap it, log no error, send
// no progress and release its sender.
TEST_F(SubprocessTest, DroppingTheHandleStopsAndReapsTheProgramQuietly) {
  log::capture_guard logs;
  auto [tx, rx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  std::optional<subprocess_handle> handle =
      spawn_subprocess(ctx.get_executor(), "sleep", {"100"}, std::nullopt, {}, std::move(tx), 1);
  // Waiting for the single child pid makes sure the program is running before the handle is
  // dropped.
  ASSERT_TRUE(run_until([] { return test::child_pids().size() == 1; }));
  const int pid = test::child_pids()[0];
  handle.reset();
  ASSERT_TRUE(run_until([&] { return rx.ended(); })) << "the subprocess task kept its progress sender";
  EXPECT_EQ(test::process_state(pid), 0) << "not reaped";
  EXPECT_TRUE(test::child_pids().empty());
  const auto& s = logs.sink();
  EXPECT_TRUE(has_line(s, log::level::info, "Drop subprocess: sleep [\"100\"]"));
  EXPECT_TRUE(has_line(s, log::level::info, "Received break command, killing child process: sleep 100"));
  // Even a program killed this way ends with the success line, because the stop was requested.
  EXPECT_TRUE(has_line(s, log::level::info, "Command executed successfully"));
  EXPECT_EQ(count_level(s, log::level::error), 0u) << s.text();
  EXPECT_TRUE(take_all(rx).empty());
}

// Python sets SIGTERM to be ignored before it prints ready, so once the drop starts only the
// SIGKILL sent after stop_grace can end the program.
TEST_F(SubprocessTest, AProgramThatIgnoresSigtermIsKilledAfterTheGrace) {
  log::capture_guard logs;
  auto [tx, rx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  supervision_settings settings;
  settings.stop_grace = 300ms;
  std::optional<subprocess_handle> handle = spawn_subprocess(
      ctx.get_executor(), "/usr/bin/python3",
      {"-c",
       "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('ready', flush=True)\n"
       "time.sleep(100)"},
      std::nullopt, {}, std::move(tx), 1, settings);
  // Seeing "ready" guarantees that SIGTERM is already ignored when the stop begins.
  ASSERT_TRUE(run_until([&] { return has_line(logs.sink(), log::level::info, "STDOUT: ready"); }));
  const auto started = std::chrono::steady_clock::now();
  handle.reset();
  ASSERT_TRUE(run_until([&] { return rx.ended(); }));
  // With a 300 ms grace, at least 300 ms must pass, which shows the kill waited for the grace
  // instead of following SIGTERM at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, settings.stop_grace);
  EXPECT_TRUE(test::child_pids().empty());
  EXPECT_EQ(count_level(logs.sink(), log::level::error), 0u);
  EXPECT_TRUE(take_all(rx).empty());
}

// Waits, at most `limit`, until the process `pid` (any process, not only a child)
// has ended.
bool ends_within(int pid, std::chrono::milliseconds limit) {
  // pidfd_open accepts any pid, not only a child, and its descriptor becomes readable when that
  // process ends; any failure to open it is taken as the process being gone.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // gone already
  pollfd ended{fd, POLLIN, 0};
  // poll returns 1 once the pidfd is readable; a timeout returns 0 and gives false.
  const bool done = ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  return done;
}

// The pids a script printed, one per STDOUT line.
std::vector<int> printed_pids(const log::capture_sink& sink) {
  std::vector<int> out;
  for (const auto& r : sink.records())
    if (r.message.rfind("STDOUT: ", 0) == 0) out.push_back(std::stoi(r.message.substr(8)));
  return out;
}

// Two background sleeps per script: the stop must reach them too, whether they
// die of SIGTERM or ignore it and need the SIGKILL after the grace.
const std::vector<std::string> forking_scripts = {
    "sleep 100 & echo $!; sleep 100 & echo $!; wait",
    "trap '' TERM; sleep 100 & echo $!; sleep 100 & echo $!; wait",
};

TEST_F(SubprocessTest, AStopReachesWhatTheProgramForked) {
  supervision_settings settings;
  settings.stop_grace = 300ms;
  for (const auto& script : forking_scripts) {
    SCOPED_TRACE(script);
    log::capture_guard logs;
    auto [tx, rx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
    std::optional<subprocess_handle> handle =
        spawn_subprocess(ctx.get_executor(), "sh", {"-c", script}, std::nullopt, {}, std::move(tx), 1, settings);
    // Both background pids must be printed before the stop, or the grandchildren could not be
    // checked afterwards.
    ASSERT_TRUE(run_until([&] { return printed_pids(logs.sink()).size() == 2; }));
    const auto grandchildren = printed_pids(logs.sink());
    handle.reset();
    ASSERT_TRUE(run_until([&] { return rx.ended(); }));
    // These are grandchildren that this process cannot reap, hence the pidfd wait through
    // ends_within.
    for (const int pid : grandchildren) EXPECT_TRUE(ends_within(pid, 10s)) << "left running: " << pid;
    EXPECT_EQ(count_level(logs.sink(), log::level::error), 0u);
  }
}

// What an exiting agent does: every program still running, and what it forked, is
// stopped without any help from the programs' owners.
TEST(StopAllChildren, StopsEveryProgramAndItsGroup) {
  for (const auto& script : forking_scripts) {
    SCOPED_TRACE(script);
    // No grace of its own is given, unlike the request in the next test, so the grace passed to
    // stop_all_children applies.
    spawn_request request{"sh", {"-c", script}, std::nullopt, {}};
    auto started = child::start(request);
    ASSERT_TRUE(started) << started.error().joined();
    child proc = std::move(*started);
    // Blocking reads: the script prints both pids at once.
    const int out = proc.take_stdout();
    std::string text;
    char buf[256];
    // Reads until two newlines have arrived; a read returning 0 or less fails the test instead of
    // looping on a closed pipe.
    while (std::count(text.begin(), text.end(), '\n') < 2) {
      const auto n = ::read(out, buf, sizeof buf);
      ASSERT_GT(n, 0);
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out);
    // The direct child comes first, followed by the two printed background pids, three pids in
    // all.
    std::vector<int> pids{proc.pid()};
    std::istringstream in(text);
    for (int pid; in >> pid;) pids.push_back(pid);
    ASSERT_EQ(pids.size(), 3u);

    const auto started_at = std::chrono::steady_clock::now();
    stop_all_children(300ms);
    // The 5 s bound checks that the stop stays close to its 300 ms grace instead of waiting for
    // the 100 s sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 5s);
    for (const int pid : pids) EXPECT_TRUE(ends_within(pid, 10s)) << "left running: " << pid;
    // Both the outer and the inner value must be present before the exit code is read.
    auto status = proc.try_reap();
    ASSERT_TRUE(status && *status);
    // Code -1 marks an end by signal, as in the exit status test.
    EXPECT_EQ((*status)->code, -1);
  }
}

TEST(StopAllChildren, AProgramThatAskedForLongerGetsItsOwnGrace) {
  // It needs half a second to save its work after SIGTERM; the exiting agent allows
  // every program 50 ms, this one asked for 10 s when it started.
  spawn_request request{"sh",
                        {"-c", "trap 'sleep 0.5; exit 7' TERM; echo ready; while :; do sleep 0.05; done"},
                        std::nullopt,
                        {},
                        10s};
  auto started = child::start(request);
  ASSERT_TRUE(started) << started.error().joined();
  child proc = std::move(*started);
  const int out = proc.take_stdout();
  char buf[16];
  // One successful read of "ready" proves the trap is installed before the stop.
  ASSERT_GT(::read(out, buf, sizeof buf), 0);  // the trap is set
  ::close(out);
  // The agent-wide grace of 50 ms is far shorter than the half-second trap, so only the program's
  // own 10 s grace lets it exit with 7.
  stop_all_children(50ms);
  auto status = proc.try_reap();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 7) << "stopped by SIGKILL before it had saved";
}

TEST_F(SubprocessTest, OutputIsReadToItsEndOnBothStreams) {
  // Whichever stream closes first, the other one is still drained: the program
  // writes 10 MiB after it and must end normally, not by SIGPIPE.
  const std::vector<std::string> scripts = {
      "echo first; exec 2>&-; head -c 10485760 /dev/zero | tr '\\0' x; echo; echo last",
      "echo first >&2; exec 1>&-; head -c 10485760 /dev/zero | tr '\\0' y >&2; echo >&2; echo last >&2",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    log::capture_guard logs(log::level::info);
    auto out = run("sh", {"-c", script});
    EXPECT_TRUE(out.has_value()) << out.error().joined();
    std::size_t bytes = 0;
    bool last = false;
    for (const auto& r : logs.sink().records()) {
      if (r.message.rfind("STDOUT: ", 0) == 0 || r.message.rfind("STDERR: ", 0) == 0) {
        // Counts only the bytes after the 8-character prefix, so newlines are not included.
        bytes += r.message.size() - 8;
        last = last || r.message.substr(8) == "last";
        // No logged line may carry more than 16 KiB, so 10 MiB written without a newline must be
        // split into bounded lines.
        EXPECT_LE(r.message.size(), 8 + 16u * 1024) << "an unbounded line";
      }
    }
    EXPECT_TRUE(last);
    // This is 10 MiB of filler plus "first" (5 bytes) and "last" (4 bytes); the bare echo adds
    // only a newline, which is not counted.
    EXPECT_EQ(bytes, 10485760u + 5 + 4);
  }
}

TEST_F(SubprocessTest, ProgressPerOutputLine) {
  auto [tx, rx] = async::make_bounded_channel<proto::message>(progress_queue_capacity);
  // The fields are the label, the sender the reports go to, and a total of 450.
  command_progress progress{"Unpacking", tx, 450};
  auto out = run("sh", {"-c", "echo 1; echo 2; echo 3"}, {}, std::nullopt, progress);
  ASSERT_TRUE(out.has_value()) << out.error().joined();
  std::vector<std::uint32_t> currents;
  const auto tmpl = l10n::localize_plain(l10n::key::progress_files_eta);
  for (const auto& m : take_all(rx)) {
    const auto* p = m.get_if<proto::progress>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->message, "Unpacking");
    EXPECT_EQ(p->template_, tmpl);
    EXPECT_EQ(p->total, 450u);
    EXPECT_EQ(p->guid, "");
    currents.push_back(p->current);
  }
  // The expected order is a report at 0, then 1, 1, 2 and 3 as the three lines arrive, then the
  // total of 450 at the end.
  EXPECT_EQ(currents, (std::vector<std::uint32_t>{0, 1, 1, 2, 3, 450}));
}

TEST_F(SubprocessTest, BreakOnTheCommandQueueStopsAOneShotCommand) {
  log::capture_guard logs;
  auto [tx, rx] = async::make_bounded_channel<proto::message>(1);
  std::optional<result<void>> out;
  spawn(run_into("sleep", {"100"}, std::nullopt, std::nullopt, {}, &rx, supervision_settings{}, &out));
  ASSERT_TRUE(run_until([] { return test::child_pids().size() == 1; }));
  // Other commands are not for the program: it stays supervised.
  proto::message other{proto::endpoint_list{}};
  // The capacity-1 queue is empty at this point, so the send succeeds.
  ASSERT_EQ(tx.try_send(std::move(other)), async::try_send_status::sent);
  ASSERT_TRUE(run_until([&] {
    return has_line(logs.sink(), log::level::debug, "Ignoring EndpointList while waiting for child process: sleep 100");
  }));
  drain();
  EXPECT_EQ(test::child_pids().size(), 1u);
  // No result yet shows that the ignored message did not end the run.
  EXPECT_FALSE(out.has_value());
  proto::message stop{proto::stop{}};
  ASSERT_EQ(tx.try_send(std::move(stop)), async::try_send_status::sent);
  ASSERT_TRUE(run_until([&] { return out.has_value(); }));
  // A break ends the run with success, not with an error.
  EXPECT_TRUE(out->has_value());
  EXPECT_TRUE(has_line(logs.sink(), log::level::info, "Received break command, killing child process: sleep 100"));
}

TEST_F(SubprocessTest, ACancelledRunKillsAndReapsItsProgram) {
  auto [tx, rx] = async::make_bounded_channel<proto::message>(1);
  std::optional<result<void>> out;
  auto t = async::task::spawn(ctx.get_executor(), run_into("sleep", {"100"}, std::nullopt, std::nullopt, {}, &rx,
                                                           supervision_settings{}, &out));
  ASSERT_TRUE(run_until([] { return test::child_pids().size() == 1; }));
  // Cancelling interrupts run_into before it can store a result, so out stays empty.
  t.cancel();
  ASSERT_TRUE(run_until([&] { return t.done(); }));
  EXPECT_FALSE(out.has_value());
  EXPECT_TRUE(test::child_pids().empty()) << "killed and reaped before the cancellation went on";
}

TEST(StderrTail, KeepsTheLatestLinesNear2000Bytes) {
  struct row {
    std::string name;
    std::string tail;
    std::string line;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";  // 2 bytes
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  // The tail joins lines with single spaces. The row names count the old tail plus the joining
  // space: 1999 x's and a space make 2000, which is kept whole. 2000 x's and a space make 2001, so
  // the first 1000 bytes are cut. A cut that falls inside a UTF-8 character moves forward to the
  // next character's start, for example dropping 1001 bytes for the 2-byte character.
  const std::vector<row> rows = {
      {"first line", "", "a", "a"},
      {"joined by a space", "a", "b", "a b"},
      {"2000 bytes with the space: no cut", std::string(1999, 'x'), "y", std::string(1999, 'x') + " y"},
      {"2001 bytes with the space: cut 1000", std::string(2000, 'x'), "y", std::string(1000, 'x') + " y"},
      {"cut inside a 2-byte character moves forward", std::string(999, 'a') + e_acute + std::string(1001, 'b'),
       "z", std::string(1001, 'b') + " z"},
      {"cut inside a 3-byte character moves forward", std::string(999, 'a') + euro + std::string(1001, 'b'), "z",
       std::string(1001, 'b') + " z"},
      {"cut right before a character stays", std::string(1000, 'a') + euro + std::string(1001, 'b'), "z",
       euro + std::string(1001, 'b') + " z"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string tail = r.tail;
    append_stderr_tail(tail, r.line);
    EXPECT_EQ(tail, r.expected);
  }

  std::string tail;
  std::size_t longest = 0;
  // Thirty 100-byte lines, each starting with a digit so that neighbouring lines differ; the tail
  // must always end with the newest whole line.
  for (int i = 0; i < 30; ++i) {
    const std::string line = std::to_string(i % 10) + std::string(99, 'l');
    append_stderr_tail(tail, line);
    longest = std::max(longest, tail.size());
    ASSERT_EQ(tail.substr(tail.size() - 100), line);
  }
  // 2100 allows the 2000-byte limit plus one 100-byte line.
  EXPECT_LE(longest, 2100u);
}

}  // namespace
}  // namespace qvx::client
