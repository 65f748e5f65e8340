#pragma once
// A program started by a test (a proxy, an independent server), killed and reaped
// when the handle goes. Its stdout and stderr go to one log file.

#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::test {

class child_process {
 public:
  // Starts argv[0] (looked up in PATH) with its output in `log_path`.
  child_process(std::vector<std::string> argv, std::string log_path);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  int pid() const noexcept { return pid_; }
  bool running();
  // Sends `sig` to the program (not to a group); false once it has been reaped.
  bool signal(int sig);
  // Waits up to `limit` for the program to end and reaps it: the signal that ended
  // it, 0 for an exit of its own, nullopt while it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  std::string log() const;  // what it printed so far

 private:
  int pid_ = -1;
  std::string log_path_;
};

// Waits up to `limit` for process `pid` (any process, not only a child) to end;
// true when it has ended or does not exist. An unreaped child counts as ended.
bool wait_for_process_end(int pid, std::chrono::milliseconds limit);

// A TCP port on 127.0.0.1 that was free a moment ago (for programs that cannot bind 0).
std::uint16_t free_loopback_port();

// Waits, up to `limit`, until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit);

// The path of `name` inside a temporary directory, as text.
std::string file_in(const temp_dir& dir, std::string_view name);

// Writes `text` to `path`.
void write_file(const std::string& path, std::string_view text);

// Runs a shell command line; true on exit status 0.
bool run_command(const std::string& command);

}  // namespace qvx::test
