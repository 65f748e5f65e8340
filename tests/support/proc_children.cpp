#include "tests/support/proc_children.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qvx::test {

namespace {

// The state letter and parent pid from /proc/<pid>/stat; the command name may hold
// spaces and parentheses, so fields are counted from its closing parenthesis.
bool read_stat(int pid, char& state, int& ppid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  rest >> state >> ppid;
  return static_cast<bool>(rest);
}

}  // namespace

std::vector<int> child_pids() {
  std::vector<int> out;
  const int self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    char state = 0;
    int ppid = 0;
    if (read_stat(pid, state, ppid) && ppid == self) out.push_back(pid);
  }
  return out;
}

char process_state(int pid) {
  char state = 0;
  int ppid = 0;
  return read_stat(pid, state, ppid) ? state : 0;
}

}  // namespace qvx::test
