#include "common/debug_format.hpp"

#include <fmt/format.h>

namespace qvx {

void append_debug_str(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '"';
}

std::string debug_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_str(out, text);
  return out;
}

}  // namespace qvx
