/*
 * Splits an entry name at each '/' in one left-to-right pass and feeds every component to `take`,
 * which counts it, drops it while it is within `strip`, and otherwise appends it, ignores it or
 * refuses the entry. The verdict is chosen only after the pass, so a stripped component never
 * refuses the entry.
 */
#include "client/download/zip_names.hpp"

namespace qvx::client {

zip_entry_path zip_entry_relative_path(std::string_view name, std::size_t strip) {
  enum class kind { root, current, parent, normal };
  zip_entry_path out;
  std::size_t index = 0;  // components seen so far
  bool first_part = true;
  bool refused = false;
  auto take = [&](kind k, std::string_view part) {
    const std::size_t i = index++;
    if (i < strip || refused) return;
    switch (k) {
      case kind::current: return;
      case kind::root:
      case kind::parent: refused = true; return;
      case kind::normal:
        if (!out.relative.empty()) out.relative += '/';
        out.relative.append(part);
        return;
    }
  };
  std::size_t pos = 0;
  if (!name.empty() && name.front() == '/') {
    take(kind::root, {});
    first_part = false;
  }
  // The `<=` runs one last pass after a trailing '/', whose empty part adds nothing; pos = end + 1
  // then exceeds the size and the loop stops.
  while (pos <= name.size()) {
    auto end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(pos, end - pos);
    if (part == "..") {
      take(kind::parent, part);
    } else if (part == ".") {
      if (first_part) take(kind::current, part);
    } else if (!part.empty()) {
      take(kind::normal, part);
    }
    first_part = false;
    pos = end + 1;
  }
  // For example, "a/b" with strip 2 counts 2 components and is skipped here, while "./" with strip
  // 0 counts one and is skipped below because nothing was appended.
  if (index <= strip) {
    out.relative.clear();
    out.verdict = zip_name_verdict::skip;
  } else if (refused) {
    out.relative.clear();
    out.verdict = zip_name_verdict::refuse;
  } else {
    out.verdict = out.relative.empty() ? zip_name_verdict::skip : zip_name_verdict::extract;
  }
  return out;
}

bool zip_entry_is_directory(std::string_view name) noexcept {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace qvx::client
