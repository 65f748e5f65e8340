/*
 * Finds the agent's cache directory, appends an optional subdirectory name, and creates the whole
 * path on disk before returning it.
 */
#include "client/download/cache_dir.hpp"

#include "client/dirs.hpp"
#include "common/file_error.hpp"

#include <system_error>

namespace qvx::client {

result<std::filesystem::path> cache_subdir(std::string_view name) {
  auto dir = get_cache_dir();
  if (!dir) return dir.error();
  std::filesystem::path path = std::move(*dir);
  if (!name.empty()) path /= name;
  std::error_code ec;
  // A directory that already exists leaves ec clear, so only a real failure is reported.
  std::filesystem::create_directories(path, ec);
  if (ec) return file_error("create", path, ec).context("Can't create cache dir");
  return result<std::filesystem::path>(boost::system::in_place_value, std::move(path));
}

}  // namespace qvx::client
