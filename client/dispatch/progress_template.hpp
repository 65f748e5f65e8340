#pragma once
// Progress-bar templates such as "[{elapsed_precise}] {bar:40.cyan/blue} {pos}/{len}".
// A template arrives from the server, so it is parsed as data: placeholders name
// values from a fixed list, and anything else is an error value, never a crash.
//
// Syntax: literal text; "{{" and "}}" stand for braces; a placeholder is
// "{key}" or "{key:opts}" where opts is [<^>][width][!][.style[/alt_style]]:
// alignment and width pad the value ("!" also cuts it to the width; for bars the
// width is the bar's length), a style is dot-separated words (colour names, "on_"
// + colour for the background, "bold", "dim", "italic", "underlined", "reverse").

#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

enum class template_key {
  spinner, msg, wide_msg, bar, wide_bar, pos, len, percent, elapsed, elapsed_precise,
  eta, eta_precise, bytes, total_bytes, per_sec, bytes_per_sec,
};

enum class template_align { left, center, right };

struct template_field {
  template_key key = template_key::msg;
  std::optional<std::uint32_t> width;
  template_align align = template_align::left;
  bool truncate = false;
  std::string style;      // SGR parameters ("36", "1;31"); empty: none
  std::string alt_style;  // for the undone part of a bar
  bool operator==(const template_field&) const = default;
};

struct template_piece {
  bool literal = true;
  std::string text;      // literal text
  template_field field;  // when !literal
  bool operator==(const template_piece&) const = default;
};

struct progress_template {
  std::vector<template_piece> pieces;
  bool operator==(const progress_template&) const = default;
};

inline constexpr std::size_t max_template_size = 4096;
inline constexpr std::uint32_t max_template_width = 1000;

// Errors say what and where: "Invalid progress template: unknown key `foo` at byte 3".
result<progress_template> parse_progress_template(std::string_view text);

// What one bar or spinner shows at one moment.
struct progress_values {
  std::string_view message;
  std::string_view spinner_frame;
  std::uint64_t pos = 0;
  std::uint64_t len = 0;
  std::chrono::nanoseconds elapsed{0};
};

// One line (no line end). `colour` adds the styles' escape sequences; wide fields
// take what `width` columns leave after the rest of the line.
std::string render_progress(const progress_template& t, const progress_values& v, bool colour,
                            std::size_t width = 80);

// Display columns of `text`: code points outside escape sequences.
std::size_t display_width(std::string_view text);
// `text` cut to `columns` display columns (escape sequences kept, a reset added
// when one was cut off).
std::string truncate_to_width(std::string_view text, std::size_t columns);

// "00:01:05"-style and "65s"-style durations.
std::string format_duration_precise(std::chrono::nanoseconds d);
std::string format_duration_human(std::chrono::nanoseconds d);

}  // namespace qvx::client
