#pragma once
// The property the zip-name fuzzer checks, shared with the unit test that replays
// its corpus. Input: one byte of strip count, then the name.
#include "client/download/zip_names.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvx::fuzz {

inline std::string zip_name_fault(std::span<const std::uint8_t> input) {
  if (input.empty()) return {};
  const std::size_t strip = input[0] % 8;
  const std::string_view name(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1);
  const auto got = client::zip_entry_relative_path(name, strip);
  if (got.verdict != client::zip_name_verdict::extract) {
    if (!got.relative.empty()) return "a path for an entry that is not extracted";
    return {};
  }
  const std::string_view rel = got.relative;
  if (rel.empty()) return "an empty path to extract";
  if (rel.front() == '/') return "an absolute path";
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    auto end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const auto part = rel.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") return "a bad component in " + std::string(rel);
    pos = end + 1;
  }
  if (name.find(std::string(rel.substr(rel.rfind('/') + 1))) == std::string_view::npos)
    return "a component that is not in the name";
  return {};
}

}  // namespace qvx::fuzz
