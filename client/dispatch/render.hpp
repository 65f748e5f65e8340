#pragma once
// How the dispatcher shows a session to its user: result lines on standard
// output, diagnostics on standard error, and a live region on standard error (the
// connection spinner and progress bars) that is drawn only on a real terminal.
//
// The live region is redrawn at most 20 times a second (a burst of 20, then one
// per 50 ms) by one drawing thread, which runs while a spinner or a bar is shown
// and also advances the spinner every 100 ms. Lines printed while the region is
// shown are written above it, so they never tear it.

#include "client/dispatch/progress_template.hpp"
#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

// The spinner's frames, one per 100 ms.
inline constexpr std::string_view spinner_frames[] = {
    "⠁", "⠁", "⠉", "⠙", "⠚", "⠒", "⠂", "⠂", "⠒", "⠲", "⠴", "⠤", "⠄", "⠄", "⠤",
    "⠠", "⠠", "⠤", "⠦", "⠖", "⠒", "⠐", "⠐", "⠒", "⠓", "⠋", "⠉", "⠈", "⠈"};
inline constexpr std::size_t spinner_frame_count = std::size(spinner_frames);
inline constexpr std::chrono::milliseconds spinner_tick{100};
inline constexpr std::size_t redraw_burst = 20;
inline constexpr std::chrono::milliseconds redraw_interval{50};

struct console_options {
  int out_fd = 1;
  int err_fd = 2;
  // Draw the live region: standard error is a terminal and TERM is set and not "dumb".
  bool draw = false;
  // Colour the listing: standard error is a terminal.
  bool colour = false;
  std::size_t width = 80;  // columns of the terminal, for cutting long lines
  // Off: the region is drawn only by flush() (tests that compare exact bytes).
  bool drawing_thread = true;
};

// The options for the process's own streams.
console_options detect_console(int out_fd = 1, int err_fd = 2);
// Whether TERM allows drawing ("dumb" and unset do not).
bool term_allows_drawing(const char* term) noexcept;

class console {
 public:
  explicit console(console_options opts);
  // The region is left on the terminal as it is (nothing is erased).
  ~console();
  console(const console&) = delete;
  console& operator=(const console&) = delete;

  const console_options& options() const noexcept;

  // A line on standard output / standard error. A write that fails (a closed pipe)
  // is dropped.
  void print_line(std::string_view text);
  void eprint_line(std::string_view text);
  // Text on standard output without a line end, for prompts.
  void print(std::string_view text);

  // A new spinner with `text`; one shown before stays on the terminal as it was.
  void show_spinner(std::string_view text);
  // Erases the spinner; nothing when none is shown.
  void clear_spinner();
  // Stops the spinner where it is, its last frame left on the terminal.
  void release_spinner();
  bool spinner_shown() const;

  // One Progress report. Error: the template cannot be used (a new bar only).
  result<void> progress(const proto::progress_info& info);
  // Keys of the bars shown, top to bottom.
  std::vector<std::string> bar_keys() const;

  // Redraws of the live region so far.
  std::uint64_t redraws() const;
  // Draws now if anything changed since the last draw, ignoring the pace; for
  // tests and the benchmark's last frame.
  void flush();

  struct state;

 private:
  std::shared_ptr<state> state_;
};

// The listing of `endpoints`: one line per endpoint, each ending in "\n", the
// status coloured when `colour`.
std::string format_listing(const std::vector<proto::server_endpoint>& endpoints, bool colour);

}  // namespace qvx::client
