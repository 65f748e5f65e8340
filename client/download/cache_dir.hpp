#pragma once

#include "common/error.hpp"

#include <filesystem>
#include <string_view>

namespace qvx::client {

// The agent's cache directory joined with `name` (the directory itself for an
// empty name), created with its missing parents. Errors: "Can't get cache dir";
// "Can't create cache dir" with the system error as cause.
result<std::filesystem::path> cache_subdir(std::string_view name);

}  // namespace qvx::client
