#include "client/process/subprocess.hpp"

#include "client/l10n/l10n.hpp"
#include "common/async/task.hpp"
#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qvx::client {

namespace asio = boost::asio;

namespace {

constexpr const char* log_target = "quorvex_client::shell";

// 64 KiB, a whole default pipe buffer per read: with 8 KiB reads the reader wakes
// eight times as often and drains a chatty program at a fifth of the speed.
constexpr std::size_t read_buffer_size = 65536;
// A program that writes without line ends must not make us hold (and log) its whole
// output as one line: longer runs are handed over in pieces of about this size.
constexpr std::size_t max_line_bytes = 16 * 1024;

constexpr std::size_t tail_limit = 2000;
constexpr std::size_t tail_cut = 1000;

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the first piece of an over-long line ends: at the limit, or a little before
// it so that no character is split. `text` is longer than the limit.
std::size_t piece_end(std::string_view text) noexcept {
  std::size_t cut = max_line_bytes;
  while (cut > max_line_bytes - 4 && is_continuation(text[cut])) --cut;
  return cut;
}

std::string debug_env(const environment_overlay& env) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : env) {
    if (!first) out += ", ";
    first = false;
    append_debug_str(out, name);
    out += ": ";
    append_debug_str(out, value);
  }
  out += "}";
  return out;
}

std::string printable(std::string_view line) {
  return valid_utf8(line) ? std::string(line) : utf8_lossy(line);
}

// What both output readers of one run share.
struct output_state {
  std::optional<command_progress> progress;
  std::string template_text;
  std::atomic<std::uint64_t> lines{0};
  std::mutex tail_mutex;
  std::string tail;  // guarded by tail_mutex
};

enum class stream_kind { out, err };

// Logs one line and counts it; returns the new count.
std::uint64_t take_line(stream_kind kind, std::string_view line, output_state& st) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (kind == stream_kind::out) {
    QVX_INFO(log_target, "STDOUT: {}", printable(line));
  } else {
    std::string text = printable(line);
    QVX_WARN(log_target, "STDERR: {}", text);
    std::lock_guard lock(st.tail_mutex);
    append_stderr_tail(st.tail, text);
  }
  return st.lines.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Reads one pipe to its end (or its first read error), line by line.
asio::awaitable<void> read_stream(asio::posix::stream_descriptor pipe, stream_kind kind,
                                  std::shared_ptr<output_state> st) {
  const char* name = kind == stream_kind::out ? "stdout" : "stderr";
  std::unique_ptr<char[]> buf(new char[read_buffer_size]);
  std::string carry;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf.get(), read_buffer_size),
                                                 asio::as_tuple(asio::use_awaitable));
    std::string_view data(buf.get(), n);
    while (!data.empty()) {
      const auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(data);
        while (carry.size() > max_line_bytes) {
          const auto cut = piece_end(carry);
          const auto count = take_line(kind, std::string_view(carry).substr(0, cut), *st);
          carry.erase(0, cut);
          if (st->progress)
            co_await send_progress(st->progress->progress, st->progress->message, st->template_text, count,
                                   st->progress->total);
        }
        break;
      }
      std::string_view line = data.substr(0, nl);
      data.remove_prefix(nl + 1);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      for (;;) {
        const auto cut = line.size() > max_line_bytes ? piece_end(line) : line.size();
        const auto count = take_line(kind, line.substr(0, cut), *st);
        line.remove_prefix(cut);
        if (st->progress)
          co_await send_progress(st->progress->progress, st->progress->message, st->template_text, count,
                                 st->progress->total);
        if (line.empty()) break;
      }
      carry.clear();
    }
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      QVX_DEBUG(log_target, "Error reading {}: {}", name, describe(ec));
      co_return;
    }
  }
  if (!carry.empty()) {
    const auto count = take_line(kind, carry, *st);
    if (st->progress)
      co_await send_progress(st->progress->progress, st->progress->message, st->template_text, count,
                             st->progress->total);
  }
  if (kind == stream_kind::out)
    QVX_INFO(log_target, "STDOUT EOF");
  else
    QVX_INFO(log_target, "STDERR EOF");
}

asio::awaitable<std::optional<proto::message>> receive_one(plugin_command_receiver* commands) {
  auto msg = co_await commands->recv();
  co_return msg;
}

asio::awaitable<void> wait_both(const async::task* a, const async::task* b) {
  co_await a->wait();
  co_await b->wait();
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
}

// Waits until the pidfd is readable (the program has ended) or `limit` passes;
// true when the program ended.
asio::awaitable<bool> wait_exit_for(asio::posix::stream_descriptor& exit_watch, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto exit_op = exit_watch.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred);
  auto timer_op = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(exit_op), std::move(timer_op));
  auto [order, exit_ec, timer_ec] = co_await group.async_wait(asio::experimental::wait_for_one(),
                                                              asio::use_awaitable);
  (void)timer_ec;
  co_await throw_if_cancelled();
  co_return order[0] == 0 && !exit_ec;
}

// SIGTERM to the program's group, then SIGKILL once the grace period is over;
// returns when the program has ended and is reaped. Whatever the program forked and
// left running when it ended gets SIGKILL too: once the program is reaped, nothing
// can reach its group safely. Failures to signal are ignored: the group is gone.
asio::awaitable<void> stop_child(child& proc, asio::posix::stream_descriptor& exit_watch,
                                 std::chrono::milliseconds grace) {
  if (proc.signal(SIGTERM)) {
    const bool ended = co_await wait_exit_for(exit_watch, grace);
    if (!ended) QVX_DEBUG(log_target, "Process {} still running after SIGTERM, sending SIGKILL", proc.pid());
    proc.signal(SIGKILL);
  }
  for (;;) {
    auto reaped = proc.try_reap();
    if (!reaped || *reaped || proc.reaped()) co_return;
    auto [ec] = co_await exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
    co_await throw_if_cancelled();
    if (ec) {
      // Not waitable any more; the child's own clean-up reaps it.
      co_return;
    }
  }
}

}  // namespace

std::string command_line_text(std::string_view command, const std::vector<std::string>& args) {
  std::string out(command);
  out += ' ';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_debug_str(out, items[i]);
  }
  out += "]";
  return out;
}

void append_stderr_tail(std::string& tail, std::string_view line) {
  if (!tail.empty()) tail += ' ';
  if (tail.size() > tail_limit) {
    std::size_t cut = tail_cut;
    while (cut < tail.size() && is_continuation(tail[cut])) ++cut;
    tail.erase(0, cut);
  }
  tail.append(line);
}

asio::awaitable<void> send_progress(const progress_sender& progress, std::string_view message,
                                    std::string_view template_text, std::uint64_t current, std::uint64_t total) {
  proto::progress p;
  p.message = std::string(message);
  p.template_ = std::string(template_text);
  p.current = static_cast<std::uint32_t>(current);
  p.total = static_cast<std::uint32_t>(total);
  proto::message msg{std::move(p)};
  (void)co_await progress.send(std::move(msg));
}

asio::awaitable<result<void>> run_subprocess(std::string command, std::vector<std::string> args,
                                             std::optional<std::filesystem::path> working_dir,
                                             std::optional<command_progress> progress, environment_overlay env,
                                             plugin_command_receiver& commands, supervision_settings settings) {
  const std::string cmdline = command_line_text(command, args);
  QVX_INFO(log_target, "Executing command: {}", cmdline);
  QVX_INFO(log_target, "Environment: {}", debug_env(env));

  auto st = std::make_shared<output_state>();
  st->template_text = l10n::localize_plain(l10n::key::progress_files_eta);
  st->progress = std::move(progress);
  if (st->progress) {
    co_await send_progress(st->progress->progress, st->progress->message, st->template_text, 0,
                           st->progress->total);
    co_await send_progress(st->progress->progress, st->progress->message, st->template_text, 1,
                           st->progress->total);
  }

  spawn_request request{command, args, std::move(working_dir), std::move(env), settings.stop_grace};
  auto started = child::start(request);
  if (!started)
    co_return error(fmt::format("Failed to execute command: {} {}", command, debug_list(args)),
                    started.error().code());
  child proc = std::move(*started);

  auto ex = co_await asio::this_coro::executor;
  const int out_fd = proc.take_stdout();
  if (out_fd < 0) co_return error("Failed to get stdout");
  asio::posix::stream_descriptor out_pipe(ex, out_fd);
  const int err_fd = proc.take_stderr();
  if (err_fd < 0) co_return error("Failed to get stderr");
  asio::posix::stream_descriptor err_pipe(ex, err_fd);
  const int watch_fd = ::fcntl(proc.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (watch_fd < 0)
    co_return error("Failed to wait on child", boost::system::error_code(errno, boost::system::system_category()));
  asio::posix::stream_descriptor exit_watch(ex, watch_fd);

  // Both streams are read to their end by tasks of their own, so the program never
  // stalls on a full pipe nor meets a closed one while it runs.
  async::task out_reader = async::task::spawn(ex, read_stream(std::move(out_pipe), stream_kind::out, st));
  async::task err_reader = async::task::spawn(ex, read_stream(std::move(err_pipe), stream_kind::err, st));

  std::optional<exit_status> status;
  bool stopped = false;
  while (!status && !stopped) {
    auto exit_op = exit_watch.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred);
    auto recv_op = asio::co_spawn(ex, receive_one(&commands), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(exit_op), std::move(recv_op));
    // Both results come back, so a command that arrived as the program ended stays
    // seen; a cancelled receive has taken nothing from the queue.
    auto [order, exit_ec, recv_error, msg] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    co_await throw_if_cancelled();
    if (!recv_error) {
      if (!msg) {
        QVX_INFO(log_target, "Command channel closed, killing child process: {}", cmdline);
        co_await stop_child(proc, exit_watch, settings.stop_grace);
        stopped = true;
        break;
      }
      if (msg->is<proto::break_>() || msg->is<proto::stop>()) {
        QVX_INFO(log_target, "Received break command, killing child process: {}", cmdline);
        co_await stop_child(proc, exit_watch, settings.stop_grace);
        stopped = true;
        break;
      }
      // Only Break and Stop concern a running program; anything else must not
      // leave it unsupervised.
      QVX_DEBUG(log_target, "Ignoring {} while waiting for child process: {}", proto::kind_name(*msg), cmdline);
    }
    if (exit_ec && exit_ec != asio::error::operation_aborted)
      co_return error("Failed to wait on child", exit_ec);
    auto reaped = proc.try_reap();
    if (!reaped) co_return std::move(reaped.error()).context("Failed to wait on child");
    status = *reaped;
  }

  // The error text quotes the end of stderr, so the readers get to finish first
  // (bounded: a grandchild may still hold the pipes).
  {
    asio::steady_timer timer(ex, settings.output_drain);
    auto readers_op = asio::co_spawn(ex, wait_both(&out_reader, &err_reader), asio::deferred);
    auto timer_op = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(readers_op), std::move(timer_op));
    auto [order, readers_error, timer_ec] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)readers_error;
    (void)timer_ec;
    co_await throw_if_cancelled();
  }

  if (!stopped && !status->success()) {
    if (st->progress)
      co_await send_progress(st->progress->progress, st->progress->message, st->template_text,
                             st->progress->total, st->progress->total);
    std::string tail;
    {
      std::lock_guard lock(st->tail_mutex);
      tail = st->tail;
    }
    co_return error(fmt::format("{}: exit code {} ({})", std::filesystem::path(command).filename().string(),
                                status->code, tail));
  }
  if (st->progress)
    co_await send_progress(st->progress->progress, st->progress->message, st->template_text, st->progress->total,
                           st->progress->total);
  QVX_INFO(log_target, "Command executed successfully");
  co_return result<void>{};
}

namespace {

asio::awaitable<void> subprocess_task(std::string command, std::vector<std::string> args,
                                      std::optional<std::filesystem::path> working_dir, environment_overlay env,
                                      plugin_command_receiver commands, std::shared_ptr<std::atomic<bool>> killed,
                                      progress_sender progress, std::shared_ptr<error_slot> slot,
                                      supervision_settings settings) {
  struct exit_hook {
    std::function<void()> fn;
    ~exit_hook() {
      if (fn) fn();
    }
  } hook{std::move(settings.on_exit)};
  std::optional<command_progress> no_progress;
  auto outcome = co_await run_subprocess(std::move(command), std::move(args), std::move(working_dir),
                                         std::move(no_progress), std::move(env), commands, settings);
  if (outcome) co_return;
  auto failure = std::move(outcome.error());
  if (!killed->load(std::memory_order_acquire)) {
    QVX_ERROR(log_target, "Failed to execute command: {}", failure.message());
    proto::error e;
    e.kind = proto::error_kind::execute_failed;
    e.message = l10n::localize(l10n::key::error_execute_failed, {{"err", failure.message()}});
    proto::message msg{std::move(e)};
    (void)co_await progress.send(std::move(msg));
  }
  slot->set(std::move(failure));
}

}  // namespace

subprocess_handle::subprocess_handle(std::string command, std::vector<std::string> args,
                                     plugin_command_sender break_tx, std::shared_ptr<std::atomic<bool>> killed,
                                     std::shared_ptr<error_slot> error, std::uint16_t port)
    : command_(std::move(command)),
      args_(std::move(args)),
      break_tx_(std::move(break_tx)),
      killed_(std::move(killed)),
      error_(std::move(error)),
      port_(port) {}

subprocess_handle& subprocess_handle::operator=(subprocess_handle&& other) noexcept {
  if (this != &other) {
    drop();
    command_ = std::move(other.command_);
    args_ = std::move(other.args_);
    break_tx_ = std::move(other.break_tx_);
    killed_ = std::move(other.killed_);
    error_ = std::move(other.error_);
    port_ = other.port_;
  }
  return *this;
}

subprocess_handle::~subprocess_handle() { drop(); }

void subprocess_handle::drop() noexcept {
  if (!break_tx_) return;
  QVX_INFO(log_target, "Drop subprocess: {} {}", command_, debug_list(args_));
  killed_->store(true, std::memory_order_release);
  proto::break_ b;
  proto::message msg{std::move(b)};
  (void)break_tx_.try_send(std::move(msg));
  // The only sender: the queue closes with it.
  break_tx_ = plugin_command_sender{};
}

subprocess_handle spawn_subprocess(const asio::any_io_executor& ex, std::string command,
                                   std::vector<std::string> args, std::optional<std::filesystem::path> working_dir,
                                   environment_overlay env, progress_sender progress, std::uint16_t port,
                                   supervision_settings settings) {
  auto killed = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = async::make_bounded_channel<proto::message>(1);
  auto slot = std::make_shared<error_slot>();
  // Detached on purpose: the task's life is the program's, and it always ends (the
  // handle's drop stops the program, SIGKILL after the grace period at the latest).
  // Cancelling it with the handle would cut that orderly stop short.
  async::task::spawn(ex, subprocess_task(command, args, std::move(working_dir), std::move(env), std::move(rx),
                                         killed, std::move(progress), slot, settings))
      .detach();
  return subprocess_handle(std::move(command), std::move(args), std::move(tx), std::move(killed), std::move(slot),
                           port);
}

}  // namespace qvx::client
