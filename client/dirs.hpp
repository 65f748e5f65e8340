#pragma once
// Where the agent keeps its files: the user's cache and configuration directories.

#include "common/error.hpp"

#include <filesystem>
#include <optional>

namespace qvx::client {

// The user's home directory: $HOME when not empty, else the user database's entry.
std::optional<std::filesystem::path> home_dir();

// The agent's cache directory (also the log directory): $XDG_CACHE_HOME when it is
// an absolute path, else ~/.cache, joined with "quorvex". Error "Can't get cache
// dir" without a home directory. Creates nothing.
result<std::filesystem::path> get_cache_dir();

// The user's configuration directory: $XDG_CONFIG_HOME when absolute, else
// ~/.config; nullopt without a home directory.
std::optional<std::filesystem::path> user_config_dir();

}  // namespace qvx::client
