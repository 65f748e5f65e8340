#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qvx {

namespace {

// Length of the well-formed sequence at the start of `s`, or 0 when it is ill-formed;
// on failure `bad` is the number of bytes that form one maximal invalid subpart.
std::size_t sequence_length(std::string_view s, std::size_t& bad) noexcept {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    unsigned char lim_lo = i == 1 ? lo : 0x80, lim_hi = i == 1 ? hi : 0xBF;
    if (b(i) < lim_lo || b(i) > lim_hi) return 0;
    bad = i + 1;
  }
  return len;
}

}  // namespace

bool valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    // Protocol strings run through here on every decode: skip ASCII eight bytes at a time.
    if (text.size() >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data(), 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        text.remove_prefix(8);
        continue;
      }
    }
    std::size_t bad;
    std::size_t n = sequence_length(text, bad);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t bad;
    std::size_t n = sequence_length(text, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(bad);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace qvx
