#pragma once
// A small reader and formatter for the subset of the Fluent message format that
// the agent's resource uses: one-line messages, comments, `{ $var }` arguments and
// string-literal placeables (with \\ \" \uXXXX \UXXXXXX escapes). Anything else
// (terms, attributes, selectors, multi-line values) is rejected when parsing, so a
// resource that parses here means what it says.

#include "common/error.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvx::client::l10n {

// A pattern piece: literal text (string-literal placeables folded in), or a variable.
struct fluent_piece {
  bool is_variable = false;
  std::string text;  // the text, or the variable's name without "$"
};

struct fluent_message {
  std::string id;
  std::vector<fluent_piece> pattern;
  // Names of the variables the value refers to, in order of first use.
  std::vector<std::string> variables() const;
};

// Parses a whole resource. The error names the line and what was wrong.
qvx::result<std::vector<fluent_message>> parse_fluent_resource(std::string_view source);

struct fluent_arg {
  std::string_view name;
  std::string_view value;
};

// The messages of one resource for one language, immutable once built.
class fluent_bundle {
 public:
  // Fails on a language identifier that is not a plain language subtag.
  static qvx::result<fluent_bundle> create(std::string_view language);
  // Adds the messages; fails, adding nothing, when a key is already present.
  qvx::result<void> add_resource(std::vector<fluent_message> messages);

  const std::string& language() const noexcept { return language_; }
  const fluent_message* find(std::string_view id) const;
  std::size_t size() const noexcept { return messages_.size(); }
  // Keys in resource order.
  const std::vector<std::string>& ids() const noexcept { return order_; }

  // Formats the message in one pass: argument values are inserted as they are and
  // never looked at again. A variable without an argument (the last of several with
  // one name wins) is written as "{$name}" and noted in `errors`.
  static std::string format(const fluent_message& message, std::span<const fluent_arg> args,
                            std::vector<std::string>& errors);

 private:
  std::string language_;
  std::unordered_map<std::string, fluent_message> messages_;
  std::vector<std::string> order_;
};

}  // namespace qvx::client::l10n
