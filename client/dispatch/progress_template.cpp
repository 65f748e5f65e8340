/*
 * Parses progress templates into literal and placeholder pieces and renders them as one terminal
 * line. parse_progress_template walks the text byte by byte, collecting literal runs and handing
 * each placeholder body to parse_field, which uses parse_style for the SGR codes. render_progress
 * works in two passes: it renders the fixed-size pieces through field_text and sums their display
 * widths, then shares the rest of the line among the wide fields. display_width and
 * truncate_to_width skip escape sequences, so styled text is measured by visible columns.
 */
#include "client/dispatch/progress_template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qvx::client {
namespace {

struct key_name {
  std::string_view name;
  template_key key;
};
constexpr std::array<key_name, 16> key_names{{
    {"spinner", template_key::spinner},
    {"msg", template_key::msg},
    {"wide_msg", template_key::wide_msg},
    {"bar", template_key::bar},
    {"wide_bar", template_key::wide_bar},
    {"pos", template_key::pos},
    {"len", template_key::len},
    {"percent", template_key::percent},
    {"elapsed", template_key::elapsed},
    {"elapsed_precise", template_key::elapsed_precise},
    {"eta", template_key::eta},
    {"eta_precise", template_key::eta_precise},
    {"bytes", template_key::bytes},
    {"total_bytes", template_key::total_bytes},
    {"per_sec", template_key::per_sec},
    {"bytes_per_sec", template_key::bytes_per_sec},
}};

// The index is the colour's SGR offset: the foreground code is 30 plus the index and the
// background code 40 plus it, so "cyan" gives 36 and "on_cyan" 46.
constexpr std::array<std::string_view, 8> colour_names{"black", "red",     "green", "yellow",
                                                       "blue",  "magenta", "cyan",  "white"};

error template_error(std::string what, std::size_t at) {
  return error(fmt::format("Invalid progress template: {} at byte {}", what, at));
}

// The SGR parameters of one dot-separated style, or nullopt for an unknown word.
std::optional<std::string> parse_style(std::string_view style) {
  if (style.empty()) return std::nullopt;
  std::string out;
  auto add = [&out](std::string_view code) {
    if (!out.empty()) out += ';';
    out += code;
  };
  // Words are joined with ";" in the order given, so "bold.red.on_blue" yields "1;31;44". A
  // leading or doubled dot gives an empty word and fails the whole style, while a trailing dot is
  // ignored.
  while (!style.empty()) {
    const auto dot = style.find('.');
    const std::string_view word = style.substr(0, dot);
    style = dot == std::string_view::npos ? std::string_view() : style.substr(dot + 1);
    if (word.empty()) return std::nullopt;
    bool known = false;
    for (std::size_t i = 0; i < colour_names.size(); ++i) {
      if (word == colour_names[i]) {
        add(std::to_string(30 + i));
        known = true;
      } else if (word.size() == 3 + colour_names[i].size() && word.substr(0, 3) == "on_" &&
                 word.substr(3) == colour_names[i]) {
        add(std::to_string(40 + i));
        known = true;
      }
    }
    if (known) continue;
    if (word == "bold") add("1");
    else if (word == "dim") add("2");
    else if (word == "italic") add("3");
    else if (word == "underlined") add("4");
    else if (word == "reverse") add("7");
    else return std::nullopt;
  }
  return out;
}

// `at` is the byte offset of the opening brace and is used only in errors. Options are consumed in
// a fixed order (alignment, width, "!", ".style/alt"), so "bar:40!.cyan/blue" gives width 40,
// truncation, style "36" and alt_style "34", while "bar:!40" fails on the unexpected "4".
result<template_field> parse_field(std::string_view body, std::size_t at) {
  template_field f;
  const auto colon = body.find(':');
  const std::string_view name = body.substr(0, colon);
  bool found = false;
  for (const auto& k : key_names) {
    if (k.name == name) {
      f.key = k.key;
      found = true;
    }
  }
  if (!found) {
    if (name.empty()) return template_error("empty placeholder", at);
    return template_error(fmt::format("unknown key `{}`", name.substr(0, 40)), at);
  }
  if (colon == std::string_view::npos) return f;

  std::string_view opts = body.substr(colon + 1);
  if (!opts.empty() && (opts[0] == '<' || opts[0] == '^' || opts[0] == '>')) {
    f.align = opts[0] == '<' ? template_align::left : opts[0] == '^' ? template_align::center : template_align::right;
    opts.remove_prefix(1);
  }
  std::size_t digits = 0;
  std::uint32_t width = 0;
  // The limit is checked after each digit, so the running value stays small and cannot overflow:
  // "1001" fails at its fourth digit, and leading zeros such as "007" give 7.
  while (digits < opts.size() && opts[digits] >= '0' && opts[digits] <= '9') {
    width = width * 10 + static_cast<std::uint32_t>(opts[digits] - '0');
    if (width > max_template_width) return template_error("width too large", at);
    ++digits;
  }
  if (digits > 0) f.width = width;
  opts.remove_prefix(digits);
  if (!opts.empty() && opts[0] == '!') {
    f.truncate = true;
    opts.remove_prefix(1);
  }
  if (opts.empty()) return f;
  if (opts[0] != '.') return template_error(fmt::format("unexpected `{}` in placeholder", opts[0]), at);
  opts.remove_prefix(1);
  const auto slash = opts.find('/');
  auto style = parse_style(opts.substr(0, slash));
  if (!style) return template_error("unknown style", at);
  f.style = std::move(*style);
  if (slash != std::string_view::npos) {
    auto alt = parse_style(opts.substr(slash + 1));
    if (!alt) return template_error("unknown style", at);
    f.alt_style = std::move(*alt);
  }
  return f;
}

std::size_t utf8_lead_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;  // a stray byte counts as one column
}

// Length of an escape sequence starting at text[i] (ESC), or 0 when none.
std::size_t escape_len(std::string_view text, std::size_t i) {
  // Only CSI sequences ("ESC [") are recognised, ending at the first byte in 0x40..0x7E. An
  // unterminated one swallows the rest of the text, so that text is never counted as visible.
  if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
  std::size_t j = i + 2;
  while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
  return j < text.size() ? j - i + 1 : text.size() - i;
}

std::string styled(std::string_view text, const std::string& style, bool colour) {
  if (!colour || style.empty() || text.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", style, text);
}

// Padding counts display columns, not bytes. With "!" the text is cut first; without it, a value
// longer than the width is shown whole.
std::string pad(std::string text, const template_field& f) {
  if (!f.width) return text;
  const std::size_t w = *f.width;
  if (f.truncate) text = truncate_to_width(text, w);
  const std::size_t have = display_width(text);
  if (have >= w) return text;
  const std::size_t gap = w - have;
  switch (f.align) {
    case template_align::left: return text + std::string(gap, ' ');
    case template_align::right: return std::string(gap, ' ') + text;
    case template_align::center: return std::string(gap / 2, ' ') + text + std::string(gap - gap / 2, ' ');
  }
  return text;
}

std::string bar_text(const progress_values& v, std::size_t width, const template_field& f, bool colour) {
  // An empty or already-complete length shows as full only once something moved.
  const double fraction = v.len == 0 ? (v.pos > 0 ? 1.0 : 0.0)
                                     : std::min(1.0, static_cast<double>(v.pos) / static_cast<double>(v.len));
  // Cells are floored: pos 5 of len 20 on a 20-cell bar is 0.25, giving 5 filled and 15 empty
  // cells. A pos above len is capped at a full bar.
  const auto done = static_cast<std::size_t>(fraction * static_cast<double>(width));
  std::string filled, rest;
  filled.reserve(done * 3);
  for (std::size_t i = 0; i < done; ++i) filled += "█";
  for (std::size_t i = done; i < width; ++i) rest += "░";
  return styled(filled, f.style, colour) + styled(rest, f.alt_style, colour);
}

std::string human_bytes(std::uint64_t n) {
  static constexpr std::array<const char*, 6> units{"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  // Below 1024 the count is exact, with no decimals. Larger values are divided until they are
  // under 1024 or the units run out, so 1536 shows as "1.50 KiB".
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  std::size_t u = 0;
  while (v >= 1024.0 && u + 1 < units.size()) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.2f} {}", v, units[u]);
}

std::chrono::nanoseconds eta_of(const progress_values& v) {
  // The estimate is zero before the first item, once pos reaches len, or with no elapsed time.
  // Otherwise the average time per item is projected: 10 s for 25 of 100 items is 0.4 s each, so
  // the 75 left take 30 s.
  if (v.pos == 0 || v.pos >= v.len || v.elapsed.count() <= 0) return std::chrono::nanoseconds(0);
  const double per_item = static_cast<double>(v.elapsed.count()) / static_cast<double>(v.pos);
  const double left = per_item * static_cast<double>(v.len - v.pos);
  // Clamped so that an absurd rate cannot overflow the conversion.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(left, 1e18)));
}

double per_second(const progress_values& v) {
  const double secs = std::chrono::duration<double>(v.elapsed).count();
  return secs > 0 ? static_cast<double>(v.pos) / secs : 0.0;
}

// The value of every field but the wide ones.
std::string field_text(const template_field& f, const progress_values& v, bool colour) {
  // Each fixed field pads the raw value before styling it, so the width counts only visible
  // characters and the padding carries the style too.
  switch (f.key) {
    case template_key::spinner: return styled(pad(std::string(v.spinner_frame), f), f.style, colour);
    case template_key::msg: return styled(pad(std::string(v.message), f), f.style, colour);
    case template_key::bar: return bar_text(v, f.width.value_or(20), f, colour);
    case template_key::pos: return styled(pad(std::to_string(v.pos), f), f.style, colour);
    case template_key::len: return styled(pad(std::to_string(v.len), f), f.style, colour);
    case template_key::percent: {
      // An empty length counts as 100. Otherwise integer division floors, so 1 of 3 shows 33, and
      // a pos past len is capped at 100.
      const std::uint64_t pct = v.len == 0 ? 100 : std::min<std::uint64_t>(100, v.pos * 100 / v.len);
      return styled(pad(std::to_string(pct), f), f.style, colour);
    }
    case template_key::elapsed: return styled(pad(format_duration_human(v.elapsed), f), f.style, colour);
    case template_key::elapsed_precise:
      return styled(pad(format_duration_precise(v.elapsed), f), f.style, colour);
    case template_key::eta: return styled(pad(format_duration_human(eta_of(v)), f), f.style, colour);
    case template_key::eta_precise: return styled(pad(format_duration_precise(eta_of(v)), f), f.style, colour);
    case template_key::bytes: return styled(pad(human_bytes(v.pos), f), f.style, colour);
    case template_key::total_bytes: return styled(pad(human_bytes(v.len), f), f.style, colour);
    case template_key::per_sec:
      return styled(pad(fmt::format("{:.0f}/s", per_second(v)), f), f.style, colour);
    case template_key::bytes_per_sec:
      return styled(pad(human_bytes(static_cast<std::uint64_t>(per_second(v))) + "/s", f), f.style, colour);
    case template_key::wide_msg:
    case template_key::wide_bar: return {};
  }
  return {};
}

}  // namespace

result<progress_template> parse_progress_template(std::string_view text) {
  if (text.size() > max_template_size) return template_error("too long", max_template_size);
  progress_template out;
  std::string literal;
  // Appends the pending literal run as one piece. It is called before each placeholder, so pieces
  // keep the template's order and escaped braces merge into the surrounding literal.
  auto flush = [&] {
    if (literal.empty()) return;
    template_piece p;
    p.text = std::move(literal);
    literal.clear();
    out.pieces.push_back(std::move(p));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      // "}}" is an escaped brace; a lone "}" outside a placeholder is an error at its own offset.
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal += '}';
        ++i;
        continue;
      }
      return template_error("unmatched `}`", i);
    }
    if (c != '{') {
      // Control characters would move the cursor and break the redraw.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return template_error("control character", i);
      literal += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      literal += '{';
      ++i;
      continue;
    }
    // A placeholder ends at the next "}", and meeting a "{" first means it was never closed, so
    // bodies cannot nest or hold braces. The control-character check covers only literal text,
    // since a body must name a known key anyway.
    const auto close = text.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || text[close] != '}') return template_error("unclosed `{`", i);
    auto field = parse_field(text.substr(i + 1, close - i - 1), i);
    if (!field) return field.error();
    flush();
    template_piece p;
    p.literal = false;
    p.field = std::move(*field);
    out.pieces.push_back(std::move(p));
    i = close;
  }
  flush();
  return out;
}

std::string render_progress(const progress_template& t, const progress_values& v, bool colour,
                            std::size_t width) {
  std::vector<std::string> parts(t.pieces.size());
  std::size_t used = 0;
  std::size_t wide = 0;
  for (std::size_t i = 0; i < t.pieces.size(); ++i) {
    const auto& p = t.pieces[i];
    if (p.literal) {
      parts[i] = p.text;
    } else if (p.field.key == template_key::wide_bar || p.field.key == template_key::wide_msg) {
      ++wide;
      continue;
    } else {
      parts[i] = field_text(p.field, v, colour);
    }
    used += display_width(parts[i]);
  }
  if (wide > 0) {
    // The free columns are split evenly and the remainder is dropped: 80 columns with 30 used and
    // two wide fields gives 25 each. When the fixed parts already fill the width, the wide fields
    // get 0 columns.
    const std::size_t room = width > used ? (width - used) / wide : 0;
    for (std::size_t i = 0; i < t.pieces.size(); ++i) {
      const auto& p = t.pieces[i];
      if (p.literal) continue;
      if (p.field.key == template_key::wide_bar) {
        parts[i] = bar_text(v, room, p.field, colour);
      } else if (p.field.key == template_key::wide_msg) {
        // The message is cut to the room and padded with spaces to fill it exactly; the field's
        // width, alignment and "!" options are not used here.
        std::string m = truncate_to_width(v.message, room);
        m += std::string(room - display_width(m), ' ');
        parts[i] = styled(m, p.field.style, colour);
      }
    }
  }
  std::string line;
  for (auto& p : parts) line += p;
  return line;
}

// Each code point outside a CSI sequence counts as one column, so "\x1b[36mab\x1b[0m" is 2 wide.
std::size_t display_width(std::string_view text) {
  std::size_t cols = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const auto esc = escape_len(text, i)) {
      i += esc;
      continue;
    }
    i += utf8_lead_len(static_cast<unsigned char>(text[i]));
    ++cols;
  }
  return cols;
}

// Escape sequences are still copied after the last column until another visible character appears,
// so a trailing reset survives. A reset is added only when a visible character is cut and the last
// sequence seen was not a reset.
std::string truncate_to_width(std::string_view text, std::size_t columns) {
  std::string out;
  std::size_t cols = 0;
  bool styled_open = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const auto esc = escape_len(text, i)) {
      const std::string_view seq = text.substr(i, esc);
      out += seq;
      styled_open = seq != "\x1b[0m" && seq != "\x1b[m";
      i += esc;
      continue;
    }
    const std::size_t n = std::min(utf8_lead_len(static_cast<unsigned char>(text[i])), text.size() - i);
    if (cols == columns) {
      if (styled_open) out += "\x1b[0m";
      return out;
    }
    out += text.substr(i, n);
    i += n;
    ++cols;
  }
  return out;
}

std::string format_duration_precise(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Negative durations show as zero, and hours do not wrap at 24: 3725 s is "01:02:05" and 90000 s
  // is "25:00:00".
  const auto s = secs < 0 ? 0 : secs;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string format_duration_human(std::chrono::nanoseconds d) {
  const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  // Only the largest unit is shown, floored: 59 s is "59s", 3725 s is "1h" and 90000 s is "1d".
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  if (secs < 86400) return fmt::format("{}h", secs / 3600);
  return fmt::format("{}d", secs / 86400);
}

}  // namespace qvx::client
