/*
 * Builds the one-line error for a failed operation on a named file, with the path converted
 * lossily to UTF-8 and formatted by debug_str; the std::error_code overload maps std's categories
 * onto Boost's.
 */
#include "common/file_error.hpp"

#include "common/debug_format.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

namespace qvx {

error file_error(std::string_view action, const std::filesystem::path& path, const boost::system::error_code& code) {
  return error(fmt::format("Cannot {} {}: {}", action, debug_str(utf8_lossy(path.native())), describe(code)));
}

error file_error(std::string_view action, const std::filesystem::path& path, const std::error_code& code) {
  if (code.category() == std::system_category())
    return file_error(action, path, boost::system::error_code(code.value(), boost::system::system_category()));
  if (code.category() == std::generic_category())
    return file_error(action, path, boost::system::error_code(code.value(), boost::system::generic_category()));
  // Any other category goes through Boost's conversion from std::error_code unchanged.
  return file_error(action, path, boost::system::error_code(code));
}

}  // namespace qvx
