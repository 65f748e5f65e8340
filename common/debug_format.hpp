#pragma once
// Pieces of the one-line debug forms shared by messages, records and the configuration.

#include <string>
#include <string_view>

namespace qvx {

// A text between double quotes with \" \\ \n \r \t \0 escaped and every other
// control character as \u{XX}; everything else (UTF-8 included) kept as it is.
std::string debug_str(std::string_view text);
void append_debug_str(std::string& out, std::string_view text);

// A secret as the debug forms show it: "MASKED", or "EMPTY" when it is empty.
inline const char* debug_masked(std::string_view secret) noexcept {
  return secret.empty() ? "EMPTY" : "MASKED";
}

}  // namespace qvx
