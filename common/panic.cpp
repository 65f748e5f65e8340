#include "common/panic.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qvx {

namespace {
std::atomic<panic_handler> current_handler{nullptr};
}  // namespace

panic_handler set_panic_handler(panic_handler h) noexcept { return current_handler.exchange(h); }

namespace {

// The name of the process's main thread, which every thread inherits until it is
// given its own.
std::string inherited_name() {
  std::string name;
  if (std::FILE* f = std::fopen("/proc/self/comm", "re")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) name = buf;
    std::fclose(f);
  }
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

std::string panic_line(std::string_view message, const boost::source_location& where) {
  char name[64] = {};
  std::string thread = "<unnamed>";
  // The main thread carries the program's name as its own; call it "main".
  if (gettid() == getpid())
    thread = "main";
  else if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0' &&
           name != inherited_name())
    thread = name;
  return fmt::format("thread '{}' panicked at '{}': {}:{}", thread,
                     message.empty() ? std::string_view("(no message)") : message,
                     where.file_name(), where.line());
}

void panic(std::string_view message, const boost::source_location& where) {
  if (auto h = current_handler.load()) h(message, where);
  std::string line = panic_line(message, where) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::abort();
}

}  // namespace qvx
