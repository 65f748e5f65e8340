/*
 * Draws a status region at the bottom of the error stream, made of an optional spinner line above
 * any progress bars, and keeps ordinary output from colliding with it. Every public method takes
 * state::mutex. Updates mark the region dirty through touch, and a drawing thread, started on the
 * first change, redraws it at a pace set by a token bucket and wakes for spinner ticks. Text
 * printed while the region is on screen goes through lift first, which erases the region and marks
 * it dirty so the drawer draws it again below the new text.
 */
#include "client/dispatch/render.hpp"

#include "client/terminal_text.hpp"
#include "common/fd_write.hpp"
#include "common/protocol/text_forms.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qvx::client {
namespace {

using clock = std::chrono::steady_clock;

// One progress bar, found by key: the server's guid, or "default" when it sends none.
struct bar {
  std::string key;
  progress_template tpl;
  std::string message;
  std::uint64_t pos = 0;
  std::uint64_t len = 0;
  clock::time_point start;
};

struct spinner {
  std::string text;
  std::size_t frame = 0;
  clock::time_point started;
  clock::time_point next_tick;
};

const progress_template& spinner_template() {
  static const progress_template t = parse_progress_template("{spinner} {msg}").value();
  return t;
}

}  // namespace

struct console::state {
  console_options opts;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::optional<spinner> spin;
  std::vector<bar> bars;
  // Nonzero only while the region is on the terminal; erase_text uses it to know how many rows to
  // clear.
  std::size_t drawn_lines = 0;  // lines of the region on the terminal now
  bool dirty = false;
  // Token bucket for redraws: it starts full, so up to redraw_burst redraws can happen at once.
  // refill adds one token per redraw_interval elapsed, so half an interval adds 0.5.
  double tokens = static_cast<double>(redraw_burst);
  clock::time_point refilled = clock::now();
  std::uint64_t redraws = 0;
  bool stopping = false;
  std::thread drawer;

  bool shown() const { return spin || !bars.empty(); }

  std::size_t columns() const {
    winsize ws{};
    // Falls back to the configured width when the error stream is not a terminal or reports zero
    // columns.
    if (::ioctl(opts.err_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return opts.width;
  }

  void refill(clock::time_point now) {
    const double gained = std::chrono::duration<double>(now - refilled) /
                          std::chrono::duration<double>(redraw_interval);
    tokens = std::min(static_cast<double>(redraw_burst), tokens + gained);
    refilled = now;
  }

  // Moves the cursor to the start of the region and erases it.
  std::string erase_text() const {
    if (drawn_lines == 0) return {};
    // Lines are joined without a final newline, so the cursor sits on the region's last line. The
    // first step clears that line, and each further line gets one move up and clear, leaving the
    // cursor at the start of the top line.
    std::string out = "\r\x1b[2K";
    for (std::size_t i = 1; i < drawn_lines; ++i) out += "\x1b[1A\x1b[2K";
    return out;
  }

  std::string spinner_line(const spinner& s, std::size_t width) const {
    progress_values v;
    v.message = s.text;
    v.spinner_frame = spinner_frames[s.frame % spinner_frame_count];
    v.elapsed = clock::now() - s.started;
    return truncate_to_width(render_progress(spinner_template(), v, true, width), width);
  }

  // Draws the region as it is now. Caller holds the mutex.
  void draw(clock::time_point now) {
    const std::size_t width = columns();
    std::string out = erase_text();
    std::vector<std::string> lines;
    if (spin) lines.push_back(spinner_line(*spin, width));
    for (const auto& b : bars) {
      progress_values v;
      v.message = b.message;
      v.pos = b.pos;
      v.len = b.len;
      v.elapsed = now - b.start;
      v.spinner_frame = spinner_frames[0];
      // Each line is cut to the terminal width, so none wraps into a row that erase_text would not
      // clear.
      lines.push_back(truncate_to_width(render_progress(b.tpl, v, true, width), width));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    write_all(opts.err_fd, out);
    drawn_lines = lines.size();
    dirty = false;
    ++redraws;
  }

  // Something changed: the drawer picks it up at its pace.
  void touch() {
    // With drawing off, changes are not tracked at all. Without a drawing thread only dirty is
    // set, and flush does the drawing.
    if (!opts.draw) return;
    const bool was = dirty;
    dirty = true;
    if (!opts.drawing_thread) return;
    // The thread starts on the first change. After that it is woken only when the region goes from
    // clean to dirty, because while dirty it is already set to wake when a token is due.
    if (!drawer.joinable()) {
      drawer = std::thread([this] { run_drawer(); });
    } else if (!was) {
      wake.notify_one();
    }
  }

  void run_drawer() {
    ::pthread_setname_np(::pthread_self(), "qvx-draw");
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto now = clock::now();
      if (spin && now >= spin->next_tick) {
        ++spin->frame;
        // The max keeps a stall from causing a burst of catch-up frames: the next tick is never
        // earlier than now.
        spin->next_tick = std::max(spin->next_tick + spinner_tick, now);
        dirty = true;
      }
      std::optional<clock::time_point> until;
      if (dirty) {
        refill(now);
        if (tokens >= 1.0) {
          tokens -= 1.0;
          draw(now);
        } else {
          // With no token, the drawer sleeps until the bucket reaches one; at 0.25 tokens that is
          // three quarters of an interval.
          until = now + std::chrono::duration_cast<clock::duration>((1.0 - tokens) * redraw_interval);
        }
      }
      if (spin) until = until ? std::min(*until, spin->next_tick) : spin->next_tick;
      // Waiting releases the mutex so other methods can run. With nothing dirty and no spinner,
      // the drawer sleeps until notified.
      if (until)
        wake.wait_until(lock, *until);
      else
        wake.wait(lock);
    }
  }

  // Takes the region off the terminal so that other text can be written there;
  // the drawer puts it back.
  void lift(std::string& out) {
    out += erase_text();
    drawn_lines = 0;
    if (shown()) touch();
  }
};

bool term_allows_drawing(const char* term) noexcept {
  return term != nullptr && std::string_view(term) != "dumb";
}

console_options detect_console(int out_fd, int err_fd) {
  console_options o;
  o.out_fd = out_fd;
  o.err_fd = err_fd;
  const bool err_tty = ::isatty(err_fd) == 1;
  // Colour and drawing depend on whether the error stream is a terminal; standard output is not
  // checked, and an unset or "dumb" TERM turns drawing off.
  o.colour = err_tty;
  o.draw = err_tty && term_allows_drawing(std::getenv("TERM"));
  return o;
}

console::console(console_options opts) : state_(std::make_shared<state>()) { state_->opts = opts; }

console::~console() {
  // The thread is moved out and joined after the lock is released, because the drawer needs the
  // mutex to see stopping and return.
  std::thread drawer;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    drawer = std::move(state_->drawer);
  }
  state_->wake.notify_all();
  if (drawer.joinable()) drawer.join();
  // The region stays as it is; what comes later starts below it.
  if (state_->drawn_lines > 0) write_all(state_->opts.err_fd, "\n");
}

const console_options& console::options() const noexcept { return state_->opts; }

void console::print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard lock(state_->mutex);
  // The region is erased on the error stream before the line goes to standard output, since both
  // may be the same terminal.
  if (state_->drawn_lines > 0) {
    std::string erase;
    state_->lift(erase);
    write_all(state_->opts.err_fd, erase);
  }
  write_all(state_->opts.out_fd, line);
}

void console::eprint_line(std::string_view text) {
  std::string out;
  std::lock_guard lock(state_->mutex);
  if (state_->drawn_lines > 0) state_->lift(out);
  out += text;
  out += '\n';
  write_all(state_->opts.err_fd, out);
}

void console::print(std::string_view text) {
  std::lock_guard lock(state_->mutex);
  write_all(state_->opts.out_fd, text);
}

void console::show_spinner(std::string_view text) {
  std::lock_guard lock(state_->mutex);
  if (state_->spin && state_->drawn_lines > 0) {
    // The old spinner's line stays where it is, above the new region.
    std::string out;
    const spinner old = *state_->spin;
    state_->spin.reset();
    state_->lift(out);
    out += state_->spinner_line(old, state_->columns());
    out += '\n';
    write_all(state_->opts.err_fd, out);
  }
  const auto now = clock::now();
  state_->spin = spinner{terminal_safe(text), 0, now, now + spinner_tick};
  state_->touch();
}

void console::clear_spinner() {
  std::lock_guard lock(state_->mutex);
  if (!state_->spin) return;
  state_->spin.reset();
  if (state_->drawn_lines > 0) {
    std::string out;
    state_->lift(out);
    write_all(state_->opts.err_fd, out);
  }
}

// Unlike clear_spinner, this writes the spinner's last frame back as a lasting line above the
// region.
void console::release_spinner() {
  std::lock_guard lock(state_->mutex);
  if (!state_->spin) return;
  const spinner old = *state_->spin;
  state_->spin.reset();
  if (state_->drawn_lines > 0) {
    std::string out;
    state_->lift(out);
    out += state_->spinner_line(old, state_->columns());
    out += '\n';
    write_all(state_->opts.err_fd, out);
  }
}

bool console::spinner_shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->spin.has_value();
}

result<void> console::progress(const proto::progress_info& info) {
  const std::string key = info.guid.empty() ? std::string("default") : info.guid;
  std::lock_guard lock(state_->mutex);
  auto& bars = state_->bars;
  auto it = std::find_if(bars.begin(), bars.end(), [&](const bar& b) { return b.key == key; });
  // A current of 0 (re)starts the bar: a bar with the same key is replaced and the new one goes to
  // the end of the list. A bad template is returned as an error before anything changes.
  if (info.current == 0) {
    auto tpl = parse_progress_template(info.template_);
    if (!tpl) return tpl.error();
    if (it != bars.end()) bars.erase(it);
    bars.push_back(bar{key, std::move(*tpl), terminal_safe(info.message), 0, info.total, clock::now()});
    state_->touch();
  } else if (info.current >= info.total) {
    if (it == bars.end()) return {};
    bars.erase(it);
    if (state_->drawn_lines > 0) {
      std::string out;
      state_->lift(out);
      write_all(state_->opts.err_fd, out);
    }
  } else {
    if (it == bars.end()) return {};
    it->pos = info.current;
    if (!info.message.empty()) it->message = terminal_safe(info.message);
    state_->touch();
  }
  return {};
}

std::vector<std::string> console::bar_keys() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> keys;
  for (const auto& b : state_->bars) keys.push_back(b.key);
  return keys;
}

std::uint64_t console::redraws() const {
  std::lock_guard lock(state_->mutex);
  return state_->redraws;
}

void console::flush() {
  std::lock_guard lock(state_->mutex);
  // Draws at once, bypassing both the token bucket and the drawer thread.
  if (state_->opts.draw && state_->dirty) state_->draw(clock::now());
}

std::string format_listing(const std::vector<proto::server_endpoint>& endpoints, bool colour) {
  std::string out;
  for (const auto& ep : endpoints) {
    const std::string status = terminal_safe(ep.status.value_or("unknown"));
    std::string written = status;
    if (colour) {
      // Statuses are coloured green for online, red for offline or error, and yellow for starting
      // or stopping. Any other status, including the "unknown" used when none is given, stays
      // plain.
      if (status == "online") written = "\x1b[32m" + status + "\x1b[0m ";
      else if (status == "offline") written = "\x1b[31m" + status + "\x1b[0m";
      else if (status == "starting" || status == "stopping") written = "\x1b[33m" + status + "\x1b[0m";
      else if (status == "error") written = "\x1b[31m" + status + "\x1b[0m   ";
    }
    out += written;
    out += ' ';
    out += terminal_safe(ep.guid);
    out += ' ';
    out += terminal_safe(proto::display_server_endpoint(ep));
    out += '\n';
  }
  return out;
}

}  // namespace qvx::client
