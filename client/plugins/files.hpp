#pragma once
// Small whole-file operations for the files the plugins generate.

#include "common/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace qvx::client {

// Marks a finished installation in its folder; deleting it makes the next setup
// install again.
inline constexpr std::string_view install_marker_name = "installed.txt";
inline constexpr std::string_view install_marker_text = "Delete to reinstall";

// Creates or truncates `path` and writes `text`. Errors: the system error.
result<void> write_text_file(const std::filesystem::path& path, std::string_view text);

// Creates `path` with `text` only when nothing is there yet (a dangling link
// counts as something); true when it wrote. Errors: the system error.
result<bool> create_new_text_file(const std::filesystem::path& path, std::string_view text);

// Replaces `path` with `text` through a temporary file in the same folder and a
// rename, so a crash or a full disk never leaves the old content half overwritten.
// The file keeps its permission bits; a symbolic link is written through in place.
// Errors: the system error.
result<void> replace_text_file(const std::filesystem::path& path, std::string_view text);

// The whole file. Errors: the system error.
result<std::string> read_text_file(const std::filesystem::path& path);

// True when `path` names any file-system entry, links followed.
bool path_exists(const std::filesystem::path& path) noexcept;

}  // namespace qvx::client
