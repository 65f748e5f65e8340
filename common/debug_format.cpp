#include "common/debug_format.hpp"

#include <fmt/format.h>

namespace qvx {

namespace {

bool is_control(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }
// U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
bool is_c1_at(std::string_view text, std::size_t i) noexcept {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// A character as the debug forms write it: a control character escaped, any
// other as it is.
void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (is_control(c))
        out += fmt::format("\\u{{{:x}}}", c);
      else
        out += static_cast<char>(c);
  }
}

}  // namespace

void append_debug_str(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    append_escaped(out, static_cast<unsigned char>(c));
  }
  out += '"';
}

void escape_control_chars(std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && !is_control(static_cast<unsigned char>(text[i])) && !is_c1_at(text, i)) ++i;
  if (i == text.size()) return;  // the usual line: nothing to copy
  std::string out(text, 0, i);
  out.reserve(text.size() + 16);
  for (; i < text.size(); ++i) {
    if (is_c1_at(text, i)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
      continue;
    }
    append_escaped(out, static_cast<unsigned char>(text[i]));
  }
  text = std::move(out);
}

std::string debug_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_str(out, text);
  return out;
}

}  // namespace qvx
