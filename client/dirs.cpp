/*
 * Finds the user's home, cache and configuration directories. home_dir tries $HOME first and then
 * the user database, and xdg_dir takes an absolute XDG variable or else the home directory joined
 * with a fallback name.
 */
#include "client/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qvx::client {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the limit is unknown, so a 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return std::nullopt;
  return fs::path(found->pw_dir);
}

namespace {
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  // A relative value is ignored: XDG_CACHE_HOME=cache gives ~/.cache.
  if (const char* v = std::getenv(var); v && v[0] == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}
}  // namespace

result<fs::path> get_cache_dir() {
  auto dir = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!dir) return error("Can't get cache dir");
  return result<fs::path>(boost::system::in_place_value, *dir / "quorvex");
}

std::optional<fs::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

}  // namespace qvx::client
