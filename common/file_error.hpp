#pragma once
// The one shape of a failure on a named file: "Cannot <action> "<path>": <why>", all in the
// outermost message, because commands show only that and a user must see which file it was.

#include "common/error.hpp"

#include <filesystem>
#include <string_view>

namespace qvx {

error file_error(std::string_view action, const std::filesystem::path& path, const boost::system::error_code& code);

// std::filesystem reports through std's categories: shown as the system's own errors.
error file_error(std::string_view action, const std::filesystem::path& path, const std::error_code& code);

}  // namespace qvx
