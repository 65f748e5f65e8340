#pragma once
// Every text the agent shows its user in Russian comes from one resource built
// into the program. Code names a message by its key and passes named arguments:
//
//   l10n::localize(l10n::key::purge_cache_dir, {{"path", dir}});
//
// A key missing from the resource is a programming error and stops the program.

#include "client/l10n/fluent.hpp"
#include "client/l10n/keys.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace qvx::client::l10n {

struct arg {
  std::string_view name;
  std::string_view value;
};

// The process-wide bundle, built from the embedded resource on first use (once,
// whichever thread asks first). A resource that does not parse stops the program.
const fluent_bundle& localization_bundle();

// The text of `k` with the named arguments inserted as they are. An argument the
// text needs but was not given shows as "{$name}", and the problem is reported on
// standard error; the text is still returned.
std::string localize(message_key k, std::initializer_list<arg> args);
std::string localize(const fluent_bundle& bundle, message_key k, std::initializer_list<arg> args);

// `localize` without arguments.
std::string localize_plain(message_key k);
std::string localize_plain(const fluent_bundle& bundle, message_key k);

// The resource's source text, as built into the program.
std::string_view embedded_resource();

}  // namespace qvx::client::l10n
