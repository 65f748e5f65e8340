#pragma once
// Where an archive entry may land: the entry's name split like a Unix path, a number
// of leading components dropped, and anything that could leave the extraction
// directory refused. Pure, so that it can be fuzzed.

#include <cstddef>
#include <string>
#include <string_view>

namespace qvx::client {

enum class zip_name_verdict {
  extract,  // `relative` holds the path below the target directory
  skip,     // nothing left after stripping: ignored without a message
  refuse,   // a root or parent component: outside the target directory
};

struct zip_entry_path {
  zip_name_verdict verdict = zip_name_verdict::skip;
  std::string relative;  // normal components joined by "/"; empty unless extract
};

// Components are split at "/": a leading "/" gives a root component, a first "."
// a current-directory one, every ".." a parent one, other non-empty parts normal
// ones; empty parts and later "." give none. A backslash is an ordinary character.
// The first `strip` components are dropped whatever their kind; after that a
// current-directory component is ignored and a root or parent one refuses the entry.
zip_entry_path zip_entry_relative_path(std::string_view name, std::size_t strip);

// Entries whose name ends with "/" or "\" are directories.
bool zip_entry_is_directory(std::string_view name) noexcept;

}  // namespace qvx::client
