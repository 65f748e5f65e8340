// Subprocess supervision against the plain system calls, measured in one run:
//   1. spawn and reap /bin/true through run_subprocess (pipes, pidfd, output
//      readers) against posix_spawn + waitpid;
//   2. a supervised program writing 1 GiB of 100-byte lines to stdout, drained by
//      the supervision's readers, against the same writer piped into
//      `cat > /dev/null`.
// Ratios are ours relative to the reference (time ratio for 1, speed ratio for 2).
//
//   cmake --preset bench && cmake --build build/bench --target process_bench
//   build/bench/bench/process_bench [spawns] [bytes]

#include "client/process/subprocess.hpp"
#include "common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Writes `bytes` of 100-byte lines to stdout in 64 KiB writes.
int write_lines(std::uint64_t bytes) {
  std::string block;
  while (block.size() + 100 <= 65500) block += std::string(99, 'x') + '\n';
  std::uint64_t left = bytes;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    std::size_t done = 0;
    while (done < n) {
      const auto w = ::write(STDOUT_FILENO, block.data() + done, n - done);
      if (w <= 0) return 1;
      done += static_cast<std::size_t>(w);
    }
    left -= n;
  }
  return 0;
}

int spawn_wait(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

asio::awaitable<void> run_many(std::string program, std::vector<std::string> args, int times, bool* ok) {
  auto [tx, rx] = qvx::async::make_bounded_channel<qvx::proto::message>(1);
  for (int i = 0; i < times; ++i) {
    std::string p = program;
    std::vector<std::string> a = args;
    std::optional<qvx::client::command_progress> none;
    qvx::client::environment_overlay env;
    auto r = co_await qvx::client::run_subprocess(std::move(p), std::move(a), std::nullopt, std::move(none),
                                                  std::move(env), rx, qvx::client::supervision_settings{});
    if (!r) {
      fmt::print(stderr, "run failed: {}\n", r.error().joined());
      *ok = false;
      co_return;
    }
  }
  *ok = true;
}

double supervised(const std::string& program, const std::vector<std::string>& args, int times) {
  asio::io_context io;
  bool ok = false;
  const auto t = clock_type::now();
  asio::co_spawn(io, run_many(program, args, times, &ok), asio::detached);
  io.run();
  const double s = seconds_since(t);
  if (!ok) std::exit(1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-lines") == 0) return write_lines(std::strtoull(argv[2], nullptr, 10));
  const int spawns = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::uint64_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (1ULL << 30);
  char self_buf[4096];
  const auto len = ::readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  if (len <= 0) return 1;
  const std::string self(self_buf, static_cast<std::size_t>(len));

  // 1. Spawn and reap, warmed up once each way.
  spawn_wait({"/bin/true"});
  supervised("/bin/true", {}, 5);
  auto t = clock_type::now();
  for (int i = 0; i < spawns; ++i) spawn_wait({"/bin/true"});
  const double raw = seconds_since(t);
  const double ours = supervised("/bin/true", {}, spawns);
  fmt::print("spawn+reap /bin/true x{}: posix_spawn+waitpid {:.1f} us each, run_subprocess {:.1f} us each, "
             "ratio {:.2f} (goal <= 1.5)\n",
             spawns, raw / spawns * 1e6, ours / spawns * 1e6, ours / raw);

  // 2. Draining a chatty program (logging off, as the pipe's cost alone is measured).
  const std::string n = std::to_string(bytes);
  t = clock_type::now();
  spawn_wait({"/bin/sh", "-c", "\"" + self + "\" --write-lines " + n + " | cat > /dev/null"});
  const double cat_s = seconds_since(t);
  const double drain_s = supervised(self, {"--write-lines", n}, 1);
  const double gib = static_cast<double>(bytes) / (1 << 30);
  fmt::print("drain {:.2f} GiB of 100-byte lines: cat {:.2f} GiB/s, supervised {:.2f} GiB/s, ratio {:.2f} "
             "(goal >= 0.5)\n",
             gib, gib / cat_s, gib / drain_s, cat_s / drain_s);

  // The same with every line logged at INFO into a sink that drops it: what a
  // chatty server costs the agent in its default configuration.
  struct null_sink : qvx::log::sink {
    qvx::log::level max_level() const noexcept override { return qvx::log::level::info; }
    bool enabled(std::string_view, qvx::log::level lv) const noexcept override {
      return lv >= qvx::log::level::info;
    }
    void write(qvx::log::record) noexcept override {}
  };
  qvx::log::set_sink(std::make_shared<null_sink>());
  const double logged_s = supervised(self, {"--write-lines", n}, 1);
  qvx::log::set_sink(nullptr);
  fmt::print("drain with every line formatted for the log: {:.2f} GiB/s, ratio {:.2f}\n", gib / logged_s,
             cat_s / logged_s);
  return 0;
}
