/*
 * Remembers each variable's value, or its absence, the first time set touches it, and the
 * destructor writes those back or unsets them.
 */
#pragma once
// Sets environment variables for one test and puts them back when it ends.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace qvx::test {

class env_guard {
 public:
  env_guard() = default;
  env_guard(const env_guard&) = delete;
  env_guard& operator=(const env_guard&) = delete;

  // Only the first set of a name saves the old value, so repeated sets still restore what was
  // there before the guard.
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~env_guard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qvx::test
