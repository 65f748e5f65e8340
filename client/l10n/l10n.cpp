#include "client/l10n/l10n.hpp"

#include "common/panic.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

// Defined in the file generated from resources/locales/ru.ftl at build time.
std::string_view qvx_embedded_ru_ftl() noexcept;

namespace qvx::client::l10n {
namespace {

// A broken resource or an unknown key cannot be mended at run time: the keys and
// the resource are fixed when the program is built.
[[noreturn]] void programming_error(const std::string& message,
                                    const boost::source_location& where = BOOST_CURRENT_LOCATION) {
  qvx::panic(message, where);
}

fluent_bundle build_bundle() {
  auto messages = parse_fluent_resource(embedded_resource());
  if (!messages) programming_error("Failed to parse locale resource: " + messages.error().joined());
  auto bundle = fluent_bundle::create("ru");
  if (!bundle) programming_error("Failed to parse language identifier");
  if (auto added = bundle->add_resource(std::move(*messages)); !added)
    programming_error("Failed to add resource to bundle: " + added.error().joined());
  return std::move(*bundle);
}

}  // namespace

std::string_view embedded_resource() { return qvx_embedded_ru_ftl(); }

// The bundle never changes after it is built and formatting keeps no caches,
// so lookups need no lock once the one-time initialisation is done.
const fluent_bundle& localization_bundle() {
  static const fluent_bundle bundle = build_bundle();
  return bundle;
}

std::string localize(const fluent_bundle& bundle, message_key k, std::initializer_list<arg> args) {
  const fluent_message* message = bundle.find(k.id);
  if (!message) programming_error(fmt::format("Message '{}' not found", k.id));
  std::vector<fluent_arg> fargs;
  fargs.reserve(args.size());
  for (const auto& a : args) fargs.push_back({a.name, a.value});
  std::vector<std::string> errors;
  std::string text = fluent_bundle::format(*message, fargs, errors);
  if (!errors.empty()) {
    std::string line =
        fmt::format("Localization errors for key '{}': [{}]\n", k.id, fmt::join(errors, ", "));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return text;
}

std::string localize(message_key k, std::initializer_list<arg> args) {
  return localize(localization_bundle(), k, args);
}

std::string localize_plain(const fluent_bundle& bundle, message_key k) { return localize(bundle, k, {}); }

std::string localize_plain(message_key k) { return localize(localization_bundle(), k, {}); }

}  // namespace qvx::client::l10n
