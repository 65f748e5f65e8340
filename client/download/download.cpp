#include "client/download/download.hpp"

#include "client/blocking.hpp"
#include "client/download/curl_lib.hpp"
#include "client/download/http_client.hpp"
#include "client/download/stop_request.hpp"
#include "client/l10n/l10n.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/debug_format.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/file_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <vector>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// What the worker thread, the command watcher and the awaiting coroutine share.
struct transfer_state {
  static constexpr std::size_t max_pending = 4096;
  std::atomic<int> stop{not_stopped};
  // Rung by the worker when counts are waiting (at most every few milliseconds: a
  // wake-up per 16 KiB record would cost more than the transfer) and when it is done.
  async::notify bell;

  std::mutex mutex;
  const curl_lib* curl = nullptr;      // set before the worker starts
  CURLM* multi = nullptr;              // guarded by mutex; set while the worker polls it
  std::vector<std::uint32_t> pending;  // guarded by mutex; Progress counts not yet sent
  std::uint32_t total = 0;             // guarded by mutex; set before the first count
  bool done = false;                   // guarded by mutex
  result<void> outcome;                // guarded by mutex; valid once done

  void request_stop(stop_reason why) {
    int expected = not_stopped;
    stop.compare_exchange_strong(expected, why);
    std::lock_guard lock(mutex);
    if (multi) curl->multi_wakeup(multi);
  }
  void push_progress(std::uint32_t current) {
    {
      std::lock_guard lock(mutex);
      // The transfer never waits for the progress queue; when its reader falls far
      // behind, the newest count replaces the last one not yet sent instead of
      // piling up.
      if (pending.size() >= max_pending)
        pending.back() = current;
      else
        pending.push_back(current);
    }
  }
  void finish(result<void> r) {
    {
      std::lock_guard lock(mutex);
      outcome = std::move(r);
      done = true;
    }
    bell.notify_all();
  }
};

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// SHA-256 of an open file from its start; nullopt on a read error.
std::optional<std::string> file_sha256(int fd) {
  sha256_hasher d;
  std::vector<char> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    d.update(buf.data(), static_cast<std::size_t>(n));
    off += n;
  }
  return hex_lower(d.finish());
}

// One transfer, run start to end on a worker thread.
class transfer {
 public:
  transfer(std::string url, fs::path path, http_client client, download_options options,
           std::shared_ptr<transfer_state> state, asio::any_io_executor work)
      : work_(std::move(work)),
        url_(std::move(url)),
        shown_url_(mask_url_secrets(url_).text),
        path_(std::move(path)),
        client_(std::move(client)),
        options_(std::move(options)),
        state_(std::move(state)) {
    if (options_.sha256) options_.sha256 = lower(*options_.sha256);
  }

  void run() noexcept {
    auto r = perform();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    state_->finish(std::move(r));
    // Only now may the caller's io_context run out of work: the wake-up above
    // touches it until notify_all returns.
    work_ = asio::any_io_executor();
  }

 private:
  result<void> perform() {
    const curl_lib& c = curl();
    CURL* easy = c.easy_init();
    CURLM* multi = c.multi_init();
    if (!easy || !multi) {
      if (easy) c.easy_cleanup(easy);
      if (multi) c.multi_cleanup(multi);
      return error("out of memory").context(fmt::format("Failed to GET from '{}'", shown_url_));
    }
    easy_ = easy;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool ok = client_.configure(easy, options_.executable);
    ok = ok && c.set_text(easy, CURLOPT_URL, url_.c_str()) == CURLE_OK;
    ok = ok && c.set_long(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    ok = ok && c.set_pointer(easy, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
    ok = ok && c.set_write_callback(easy, CURLOPT_WRITEFUNCTION, &transfer::on_data) == CURLE_OK;
    ok = ok && c.set_pointer(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
    ok = ok && c.set_write_callback(easy, CURLOPT_HEADERFUNCTION, &transfer::on_header) == CURLE_OK;
    ok = ok && c.set_pointer(easy, CURLOPT_HEADERDATA, this) == CURLE_OK;
    // A proxy's CONNECT answer is not the server's response head.
    ok = ok && c.set_long(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
    // Larger reads mean fewer writes and callbacks on fast links; progress stays
    // per chunk.
    c.set_long(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    CURLcode code = CURLE_OK;
    if (!ok) {
      code = CURLE_FAILED_INIT;
    } else {
      c.multi_add_handle(multi, easy);
      {
        std::lock_guard lock(state_->mutex);
        state_->multi = multi;
      }
      int running = 1;
      auto last_ring = std::chrono::steady_clock::now();
      while (running) {
        if (c.multi_perform(multi, &running) != CURLM_OK) break;
        if (!running || state_->stop.load() != not_stopped) break;
        const bool waiting = has_pending();
        if (waiting) {
          const auto now = std::chrono::steady_clock::now();
          if (now - last_ring >= ring_interval) {
            state_->bell.notify_all();
            last_ring = now;
          }
        }
        // Counts not yet announced go out within one interval even when the
        // body stalls.
        c.multi_poll(multi, nullptr, 0, waiting ? ring_interval_ms : 1000, nullptr);
      }
      {
        std::lock_guard lock(state_->mutex);
        state_->multi = nullptr;
      }
      code = CURLE_ABORTED_BY_CALLBACK;
      bool finished = false;
      int left = 0;
      while (CURLMsg* m = c.multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          code = m->data.result;
          finished = true;
        }
      }
      if (!finished) code = CURLE_ABORTED_BY_CALLBACK;
      c.multi_remove_handle(multi, easy);
    }
    auto r = conclude(code, errbuf);
    c.multi_cleanup(multi);
    c.easy_cleanup(easy);
    easy_ = nullptr;
    return r;
  }

  result<void> conclude(CURLcode code, const char* errbuf) {
    if (code == CURLE_OK) {
      if (!head_checked_) {
        // A body without bytes never reached the data callback.
        if (!check_head()) return std::move(*failure_);
        if (skip_) return {};
      }
      current_ = total_;
      state_->push_progress(current_);
      return verify_digest();
    }
    if (const int why = state_->stop.load(); why != not_stopped && !skip_ && !failure_) {
      if (head_checked_) state_->push_progress(current_);
      if (why == stop_channel_closed) return error("Command channel closed");
      return error("Download cancelled");
    }
    if (skip_) return {};
    if (failure_) return std::move(*failure_);
    std::string cause = client_.failure_text(easy_, code, errbuf);
    if (!head_checked_) return error(std::move(cause)).context(fmt::format("Failed to GET from '{}'", shown_url_));
    return error(std::move(cause)).context("Failed to get chunk");
  }

  result<void> verify_digest() {
    if (!options_.sha256) return {};
    const std::string got = hex_lower(hash_.finish());
    if (got == *options_.sha256) return {};
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    return error(fmt::format("SHA-256 digest mismatch for '{}': expected {}, got {}; the file was deleted",
                             utf8_lossy(path_.native()), *options_.sha256, got));
  }

  // Status, declared length, an existing complete file, the first Progress and the
  // file itself. False with failure_ set when the download cannot go on.
  bool check_head() {
    head_checked_ = true;
    long status = 0;
    curl().get_long(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      failure_ = error("HTTP request failed with status: " + http_status_text(status));
      return false;
    }
    curl_off_t length = -1;
    if (curl().get_size(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
      failure_ = error(fmt::format("Failed to get content length from '{}'", shown_url_));
      return false;
    }
    total_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(length));
    {
      std::lock_guard lock(state_->mutex);
      state_->total = total_;
    }
    const std::string shown_path = utf8_lossy(path_.native());
    if (const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        failure_ = error(fmt::format("Failed to get metadata from '{}'", shown_path), errno_code(e));
        return false;
      }
      bool keep = static_cast<std::uint64_t>(st.st_size) == static_cast<std::uint64_t>(length);
      // A file of the right size is trusted only when it also has the right digest.
      if (keep && options_.sha256) keep = file_sha256(fd) == options_.sha256;
      ::close(fd);
      if (keep) {
        skip_ = true;
        return false;
      }
    }
    state_->push_progress(0);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      failure_ = error(fmt::format("Failed to create file '{}'", shown_path), errno_code(errno));
      return false;
    }
    return true;
  }

  const curl_lib& curl() const noexcept { return client_.curl(); }

  static constexpr int ring_interval_ms = 2;
  static constexpr std::chrono::milliseconds ring_interval{ring_interval_ms};

  bool has_pending() const {
    std::lock_guard lock(state_->mutex);
    return !state_->pending.empty();
  }

  // The end of a response head: when it is the final one (not an interim 1xx, not
  // a redirect that libcurl follows), the head is checked at once, before any body
  // byte is read.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<transfer*>(self);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (t->head_checked_) return n;
    if (line.starts_with("HTTP/")) {
      t->location_ = false;
      return n;
    }
    if (line.size() >= 9 && lower(std::string(line.substr(0, 9))) == "location:") {
      t->location_ = true;
      return n;
    }
    if (line != "\r\n" && line != "\n") return n;
    long status = 0;
    t->curl().get_long(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;
    if (status >= 300 && status < 400 && t->location_) return n;  // followed by libcurl
    if (t->state_->stop.load() != not_stopped) return CURL_WRITEFUNC_ERROR;
    return t->check_head() ? n : CURL_WRITEFUNC_ERROR;
  }

  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<transfer*>(self)->take(data, size * count);
  }

  std::size_t take(const char* data, std::size_t n) {
    // A cancellation seen now stops before this chunk; the previous one is whole.
    if (state_->stop.load() != not_stopped) return CURL_WRITEFUNC_ERROR;
    if (!head_checked_ && !check_head()) return CURL_WRITEFUNC_ERROR;
    if (n == 0) return 0;
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd_, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const auto code = errno_code(errno);
        failure_ = file_error("write", path_, code)
                       .context("Error while writing to file");
        return CURL_WRITEFUNC_ERROR;
      }
      done += static_cast<std::size_t>(w);
    }
    if (options_.sha256) hash_.update(data, n);
    const std::uint32_t previous = current_;
    current_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(current_) + n, total_));
    if (current_ / 1024 > previous / 1024) state_->push_progress(current_);
    return n;
  }

  asio::any_io_executor work_;  // tracked: keeps the caller's io_context running
  const std::string url_;
  const std::string shown_url_;
  const fs::path path_;
  const http_client client_;
  download_options options_;
  const std::shared_ptr<transfer_state> state_;

  CURL* easy_ = nullptr;
  bool head_checked_ = false;
  bool location_ = false;  // the current response head names a Location
  bool skip_ = false;
  std::optional<error> failure_;
  int fd_ = -1;
  std::uint32_t total_ = 0;
  std::uint32_t current_ = 0;
  sha256_hasher hash_;
};

// Watches the command queue for the transfer: Break or Stop cancel it, a closed
// queue ends it, anything else is dropped. Cancelled when the transfer is over (a
// cancelled receive takes nothing out of the queue).
asio::awaitable<void> watch_commands(plugin_command_receiver* commands, std::shared_ptr<transfer_state> state) {
  const stop_reason why = co_await next_stop_request(*commands);
  state->request_stop(why);
}

}  // namespace

asio::awaitable<result<void>> download_file(std::string url, fs::path path, std::string message,
                                            shared_config_ptr config, plugin_command_receiver& commands,
                                            progress_sender progress, download_options options) {
  const std::string shown_url = mask_url_secrets(url).text;
  QVX_INFO(shell_log_target, "Downloading {} to {}", shown_url, utf8_lossy(path.native()));
  if (options.executable) {
    auto parsed = url::parse(url);
    if (!parsed || parsed->scheme() != "https")
      co_return error(fmt::format("Refusing to download a program from '{}': only HTTPS is allowed", shown_url));
  }
  auto build_client = [&config, &options] { return create_http_client(*config, options.limits); };
  auto client = co_await run_blocking(std::move(build_client));
  if (!client) co_return std::move(client.error());

  auto state = std::make_shared<transfer_state>();
  state->curl = &client->curl();
  const auto ex = co_await asio::this_coro::executor;
  // The worker rings the bell from its own thread: its tracked executor keeps the
  // io_context alive while it is the only thing left running, and until its last
  // wake-up has been delivered.
  asio::any_io_executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  auto watcher = async::task::spawn(ex, watch_commands(&commands, state));
  detail::submit_blocking_fn([t = std::make_shared<transfer>(std::move(url), path, std::move(*client),
                                                             std::move(options), state, std::move(work))] {
    t->run();
  });

  proto::progress_info info;
  info.message = std::move(message);
  info.template_ = l10n::localize_plain(l10n::key::progress_bytes);

  std::exception_ptr interrupted;
  result<void> outcome;
  try {
    for (;;) {
      const auto ticket = state->bell.prepare();
      std::vector<std::uint32_t> counts;
      bool done = false;
      {
        std::lock_guard lock(state->mutex);
        counts.swap(state->pending);
        info.total = state->total;
        done = state->done;
        if (done) outcome = std::move(state->outcome);
      }
      for (const auto count : counts) {
        info.current = count;
        proto::progress p{info};
        proto::message m(std::move(p));
        co_await progress.send(std::move(m));
      }
      if (done) break;
      co_await state->bell.wait(ticket);
    }
  } catch (const boost::system::system_error&) {
    interrupted = std::current_exception();
  }
  if (interrupted) {
    // The worker stops at its next step and finishes on its own; the watcher must
    // be gone before `commands` goes back to the caller.
    state->request_stop(stop_abandoned);
    co_await asio::this_coro::reset_cancellation_state();
  }
  watcher.cancel();
  co_await watcher.wait();
  if (interrupted) std::rethrow_exception(interrupted);
  if (!outcome && outcome.error().message() == "Download cancelled")
    QVX_INFO(shell_log_target, "Download cancelled");
  co_return outcome;
}

}  // namespace qvx::client
