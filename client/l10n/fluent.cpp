/*
 * Parses a resource line by line into messages and formats them. parse_fluent_resource handles
 * each line's blanks, comments, identifier and '=' itself, then hands the rest of the line to
 * line_parser. line_parser turns the value into pieces: adjacent text and string literals merge
 * into one text piece, and each `{ $var }` becomes a variable piece. fluent_bundle checks the
 * language tag, stores messages by id while keeping their order in a separate list, and format
 * walks the pieces, looking up each variable among the arguments.
 */
#include "client/l10n/fluent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qvx::client::l10n {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Encodes a code point as 1 to 4 UTF-8 bytes; the only caller rejects surrogates and anything
// above 0x10FFFF first. For example, U+00E9 becomes 0xC0|(0xE9>>6)=0xC3 followed by
// 0x80|(0xE9&0x3F)=0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one line's message value, starting after "=" and its blanks.
class line_parser {
 public:
  line_parser(std::string_view text, std::size_t line_no) : s_(text), line_(line_no) {}

  qvx::result<std::vector<fluent_piece>> pattern() {
    std::vector<fluent_piece> pieces;
    // Consecutive text, string literals included, goes into one piece, so a value never holds two
    // text pieces in a row; format's single-piece shortcut depends on this for values like
    // a{"b"}c.
    auto add_text = [&](std::string_view t) {
      if (t.empty()) return;
      if (!pieces.empty() && !pieces.back().is_variable)
        pieces.back().text += t;
      else
        pieces.push_back({false, std::string(t)});
    };
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '}') return fail("unbalanced \"}\" in text");
      if (c != '{') {
        std::size_t end = s_.find_first_of("{}", pos_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view run = s_.substr(pos_, end - pos_);
        pos_ = end;
        // Blanks at the end of a value are not part of it; a wanted trailing
        // blank is written as a string-literal placeable.
        if (pos_ == s_.size()) run = run.substr(0, run.find_last_not_of(' ') + 1);
        add_text(run);
        continue;
      }
      ++pos_;
      skip_blanks();
      if (at('$')) {
        ++pos_;
        auto name = identifier();
        if (!name) return fail("expected a variable name after \"$\"");
        pieces.push_back({true, std::string(*name)});
      } else if (at('"')) {
        auto lit = string_literal();
        if (!lit) return lit.error();
        add_text(*lit);
      } else {
        return fail("only variables and string literals may stand in a placeable");
      }
      skip_blanks();
      if (!at('}')) return fail("expected \"}\" to close the placeable");
      ++pos_;
    }
    // An empty value, or one made only of blanks or empty string literals such as {""}, produces
    // no pieces and is refused.
    if (pieces.empty()) return fail("the message has no value");
    return pieces;
  }

 private:
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  void skip_blanks() {
    while (at(' ')) ++pos_;
  }
  std::optional<std::string_view> identifier() {
    std::size_t start = pos_;
    if (pos_ >= s_.size() || !is_alpha(s_[pos_])) return std::nullopt;
    while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  qvx::result<std::string> string_literal() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return qvx::result<std::string>(boost::system::in_place_value, std::move(out));
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the literal's last character leaves the loop and is reported as an
      // unterminated literal.
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      if (e == '\\' || e == '"') {
        out += e;
      } else if (e == 'u' || e == 'U') {
        std::size_t n = e == 'u' ? 4 : 6;
        if (pos_ + n > s_.size()) return fail("unfinished unicode escape");
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < n; ++i) {
          char h = s_[pos_ + i];
          int v = (h >= '0' && h <= '9')   ? h - '0'
                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                           : -1;
          if (v < 0) return fail("invalid unicode escape");
          cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        pos_ += n;
        // Surrogates and values past U+10FFFF have no UTF-8 form; \UFFFFFF parses as six valid hex
        // digits and is refused here.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid unicode escape");
        append_utf8(out, cp);
      } else {
        return fail(fmt::format("unknown escape \"\\{}\"", e));
      }
    }
    return fail("unterminated string literal");
  }
  qvx::error fail(std::string_view what) const {
    return qvx::error(fmt::format("line {}: {}", line_, what));
  }

  std::string_view s_;
  std::size_t line_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::string> fluent_message::variables() const {
  std::vector<std::string> out;
  for (const auto& p : pattern)
    if (p.is_variable && std::find(out.begin(), out.end(), p.text) == out.end()) out.push_back(p.text);
  return out;
}

qvx::result<std::vector<fluent_message>> parse_fluent_resource(std::string_view source) {
  std::vector<fluent_message> messages;
  std::size_t line_no = 0;
  while (!source.empty()) {
    ++line_no;
    std::size_t nl = source.find('\n');
    std::string_view line = source.substr(0, nl);
    // A final line without '\n' is still read, and a trailing '\n' leaves source empty, so no
    // extra empty line is counted.
    source = nl == std::string_view::npos ? std::string_view{} : source.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Only spaces count as blank; a tab-only line goes on and fails as a missing identifier.
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    if (line.front() == '#') {
      std::size_t hashes = line.find_first_not_of('#');
      if (hashes == std::string_view::npos) hashes = line.size();
      // One to three '#' followed by a space or the end of the line make a comment; "####" and
      // "#x" are errors.
      if (hashes > 3 || (hashes < line.size() && line[hashes] != ' '))
        return qvx::error(fmt::format("line {}: malformed comment", line_no));
      continue;
    }
    std::size_t i = 0;
    // A message must start in the first column, so an indented line, which would be a continuation
    // in full Fluent, fails here.
    if (!is_alpha(line[0]))
      return qvx::error(fmt::format("line {}: expected a message identifier", line_no));
    while (i < line.size() && is_ident_char(line[i])) ++i;
    std::string id(line.substr(0, i));
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '=')
      return qvx::error(fmt::format("line {}: expected \"=\" after \"{}\"", line_no, id));
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    auto pattern = line_parser(line.substr(i), line_no).pattern();
    // Prefixes the line parser's "line N: ..." error with the message's id.
    if (!pattern) return std::move(pattern.error()).context(fmt::format("Message '{}'", id));
    messages.push_back({std::move(id), std::move(*pattern)});
  }
  return messages;
}

qvx::result<fluent_bundle> fluent_bundle::create(std::string_view language) {
  // A bare language subtag is all the agent needs: it has one resource.
  bool ok = language.size() >= 2 && language.size() <= 8 &&
            std::all_of(language.begin(), language.end(), is_alpha);
  if (!ok) return qvx::error(fmt::format("invalid language identifier \"{}\"", language));
  fluent_bundle b;
  b.language_ = std::string(language);
  return b;
}

qvx::result<void> fluent_bundle::add_resource(std::vector<fluent_message> messages) {
  std::vector<std::string> seen;
  for (const auto& m : messages) {
    // Duplicates are checked against the bundle and against earlier messages of the same resource
    // before anything is inserted, so a failure leaves the bundle unchanged.
    if (messages_.count(m.id) || std::find(seen.begin(), seen.end(), m.id) != seen.end())
      return qvx::error(fmt::format("duplicate message \"{}\"", m.id));
    seen.push_back(m.id);
  }
  for (auto& m : messages) {
    // order_ keeps resource order for ids(), which the unordered map does not keep.
    order_.push_back(m.id);
    std::string id = m.id;
    messages_.emplace(std::move(id), std::move(m));
  }
  return {};
}

const fluent_message* fluent_bundle::find(std::string_view id) const {
  // A std::string is built because the map uses the default hash and equality for std::string
  // keys, which take no string_view.
  auto it = messages_.find(std::string(id));
  return it == messages_.end() ? nullptr : &it->second;
}

std::string fluent_bundle::format(const fluent_message& message, std::span<const fluent_arg> args,
                                  std::vector<std::string>& errors) {
  // Parsing merges all text, so any value without variables is a single text piece and is returned
  // without looking at args.
  if (message.pattern.size() == 1 && !message.pattern[0].is_variable) return message.pattern[0].text;
  std::string out;
  for (const auto& piece : message.pattern) {
    if (!piece.is_variable) {
      out += piece.text;
      continue;
    }
    const fluent_arg* found = nullptr;
    for (const auto& a : args)
      if (a.name == piece.text) found = &a;  // the last one given wins
    if (found) {
      out += found->value;
    } else {
      // For example, `{$count}` with no count argument writes "{$count}" and adds
      // UnknownVariable("count"); the caller still gets a full string.
      out += "{$" + piece.text + "}";
      errors.push_back(fmt::format("UnknownVariable(\"{}\")", piece.text));
    }
  }
  return out;
}

}  // namespace qvx::client::l10n
