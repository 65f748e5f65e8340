#pragma once
// Pieces of the one-line debug forms shared by messages, records and the configuration.

#include <string>
#include <string_view>

namespace qvx {

// A text between double quotes with \" \\ \n \r \t \0 escaped and every other
// control character as \u{XX}; everything else (UTF-8 included) kept as it is.
std::string debug_str(std::string_view text);
void append_debug_str(std::string& out, std::string_view text);

// Escapes the control characters of `text` in place, as debug_str does (\n \r \t
// \0, the others as \u{XX}), C1 controls (U+0080 to U+009F) included; everything
// else stays as it is, quotes and backslashes too, so text that is already a debug
// form is not escaped twice. Lines of the log go through it.
void escape_control_chars(std::string& text);

// A secret as the debug forms show it: "MASKED", or "EMPTY" when it is empty.
inline const char* debug_masked(std::string_view secret) noexcept {
  return secret.empty() ? "EMPTY" : "MASKED";
}

}  // namespace qvx
