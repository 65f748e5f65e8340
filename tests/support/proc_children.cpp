#include "tests/support/proc_children.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qvx::test {

namespace {

// The state letter, parent pid and process group from /proc/<pid>/stat; the
// command name may hold spaces and parentheses, so fields are counted from its
// closing parenthesis.
bool read_stat(int pid, char& state, int& ppid, int& pgrp) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  rest >> state >> ppid >> pgrp;
  return static_cast<bool>(rest);
}

template <class F>
std::vector<int> processes_where(F match) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (read_stat(pid, state, ppid, pgrp) && match(state, ppid, pgrp)) out.push_back(pid);
  }
  return out;
}

}  // namespace

std::vector<int> child_pids() {
  const int self = ::getpid();
  return processes_where([self](char, int ppid, int) { return ppid == self; });
}

std::vector<int> live_processes_in_group(int pgid) {
  return processes_where([pgid](char state, int, int pgrp) { return pgrp == pgid && state != 'Z'; });
}

std::vector<int> live_processes_in_group_after(int pgid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = live_processes_in_group(pgid);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    ::usleep(10000);  // polling /proc: a group's end has no event to wait on
  }
}

char process_state(int pid) {
  char state = 0;
  int ppid = 0, pgrp = 0;
  return read_stat(pid, state, ppid, pgrp) ? state : 0;
}

}  // namespace qvx::test
