#pragma once
// UTF-8 checks for text that comes from outside (command line, files).

#include <string>
#include <string_view>

namespace qvx {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool valid_utf8(std::string_view text) noexcept;

// `text` with each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace qvx
