/*
 * Extracts a zip archive into a directory, with the file work on the blocking pool in batches
 * separated by progress reports. open_archive hands the open archive and target directory to an
 * unzipper, which walks entries by index and creates directories one component at a time through
 * descriptors. It copies data in 8 KiB pieces, through libzip or an entry_decoder. When a queue is
 * given, a watcher task writes the stop reason into the unzipper's atomic, and it is cancelled and
 * awaited before unzip_file returns.
 */
#include "client/download/unzip.hpp"

#include "client/blocking.hpp"
#include "client/download/http_client.hpp"
#include "client/download/stop_request.hpp"
#include "client/download/zip_methods.hpp"
#include "client/download/zip_names.hpp"
#include "client/l10n/l10n.hpp"
#include "client/terminal_text.hpp"
#include "common/async/task.hpp"
#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/file_error.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace qvx::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

std::string zip_error_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// Owns one descriptor, -1 when empty. Moving hands it over and leaves the source empty, and reset
// or destruction closes it. Copying is unavailable because a move constructor is declared.
struct fd_guard {
  int fd = -1;
  fd_guard() = default;
  explicit fd_guard(int f) : fd(f) {}
  fd_guard(fd_guard&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  fd_guard& operator=(fd_guard&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~fd_guard() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Splits "a/b/c" into its parts (the relative path has no empty part).
std::vector<std::string_view> split(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Letting pos reach size keeps the part after the last slash. For "a/b", pos 0 gives "a", pos 2
  // gives "b" (end 3), and pos 4 ends the loop.
  while (pos <= rel.size()) {
    auto end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    parts.push_back(rel.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Opens directory `name` below `dir` without following a symbolic link; with
// `create`, makes it first when missing.
int open_subdir(int dir, std::string_view name, bool create) {
  const std::string n(name);
  // An existing entry is accepted here. openat then fails on a symbolic link (O_NOFOLLOW) or a
  // non-directory (O_DIRECTORY), so a clash is reported rather than followed.
  if (create && ::mkdirat(dir, n.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  return ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The cause names the file: the outer message does not.
error write_failure(const std::filesystem::path& dest, int e) {
  return file_error("write", dest, errno_code(e)).context("unzip failed to copy file");
}

struct batch_result {
  bool finished = false;  // every entry handled
  std::optional<error> failure;
};

class unzipper {
 public:
  // Takes ownership of the open archive, discarded on destruction, and of the target directory
  // descriptor.
  unzipper(zip_t* za, fd_guard target, fs::path target_path, std::uint32_t total)
      : za_(za), target_(std::move(target)), target_path_(std::move(target_path)), total_(total) {}

  // Set from another thread; seen before the next entry and between 8 KiB pieces.
  std::atomic<int> stop{not_stopped};
  ~unzipper() {
    if (za_) zip_discard(za_);
  }
  unzipper(const unzipper&) = delete;
  unzipper& operator=(const unzipper&) = delete;

  std::uint32_t current() const noexcept { return current_; }
  std::uint32_t total() const noexcept { return total_; }

  // Handles entries until one lands on a multiple of 100 (a report is due), the
  // last one, or an error.
  batch_result run_batch(std::size_t strip) {
    batch_result r;
    // With 250 entries all extracted, batches return after indexes 99 and 199, then finish.
    // Refused or skipped entries never end a batch, so if entry 99 is skipped the first batch runs
    // on to 199.
    while (next_ < total_) {
      if (auto e = stopped()) {
        r.failure = std::move(e);
        return r;
      }
      const std::uint64_t i = next_++;
      bool extracted = false;
      if (auto e = extract(i, strip, extracted)) {
        r.failure = std::move(e);
        return r;
      }
      if (extracted) {
        current_ = static_cast<std::uint32_t>(i + 1);
        if ((i + 1) % 100 == 0) return r;
      }
    }
    r.finished = true;
    return r;
  }

 private:
  std::optional<error> extract(std::uint64_t i, std::size_t strip, bool& extracted) {
    zip_stat_t st;
    zip_stat_init(&st);
    // A failed stat leaves method at -1 and the size unknown, so the entry goes through libzip's
    // reader with no size check.
    const bool stated = zip_stat_index(za_, i, 0, &st) == 0;
    const std::int32_t method =
        stated && (st.valid & ZIP_STAT_COMP_METHOD) != 0 ? static_cast<std::int32_t>(st.comp_method) : -1;
    const bool sized = stated && (st.valid & ZIP_STAT_SIZE) != 0;
    // libzip hands over the raw data of the methods it cannot decompress itself.
    const bool ours = decoded_here(method) && sized && (st.valid & ZIP_STAT_CRC) != 0;
    // With ZIP_FL_COMPRESSED libzip returns the stored bytes, which the entry_decoder decompresses
    // and checks against the size and CRC given to it.
    zip_file_t* zf = zip_fopen_index(za_, i, ours ? ZIP_FL_COMPRESSED : 0);
    int open_code = ZIP_ER_OK;
    std::string open_failure;
    if (!zf) {
      // The archive's error is read before zip_get_name, which can record its own error on the
      // archive.
      zip_error_t* ze = zip_get_error(za_);
      open_code = zip_error_code_zip(ze);
      open_failure = zip_error_strerror(ze);
    }
    // The entry is opened before its name is judged, so one that cannot be opened ends the
    // extraction even if it would have been skipped.
    const char* raw = zip_get_name(za_, i, ZIP_FL_ENC_GUESS);
    const std::string_view name = raw ? raw : "";
    if (!zf) {
      if (open_code == ZIP_ER_COMPNOTSUPP)
        return error(fmt::format("the archive entry '{}' is compressed with {} (method {}), which cannot be read",
                                 terminal_safe(name), zip_method_name(method), method))
            .context("Failed to get file from archive");
      return error(open_failure).context("Failed to get file from archive");
    }
    // Closes the entry on every later return, after the decoder and output file, which are
    // declared later and so destroyed first.
    struct closer {
      zip_file_t* f;
      ~closer() { zip_fclose(f); }
    } close_entry{zf};
    // A directory's data, if it has any, is never read.
    std::unique_ptr<entry_decoder> decoder;
    if (ours && !zip_entry_is_directory(name)) {
      auto opened = entry_decoder::open(method, zf, std::string(name), st.size, st.crc);
      if (!opened) return std::move(opened.error()).context("Failed to get file from archive");
      decoder = std::move(*opened);
    }
    const auto where = zip_entry_relative_path(name, strip);
    // Refused and skipped entries return without setting extracted, so they are not counted for
    // progress.
    if (where.verdict == zip_name_verdict::refuse) {
      QVX_WARN(shell_log_target, "Refusing archive entry outside the extraction directory: {}", name);
      return std::nullopt;
    }
    if (where.verdict == zip_name_verdict::skip) return std::nullopt;
    const fs::path dest = target_path_ / where.relative;
    const std::string shown = utf8_lossy(dest.native());
    QVX_INFO(shell_log_target, "Extracting {}", shown);
    const auto parts = split(where.relative);
    const bool is_dir = zip_entry_is_directory(name);
    // Walk from the target directory one component at a time, so that a symbolic
    // link already below it is never followed.
    fd_guard dir(::dup(target_.fd));
    // A file walks only its parent components, without creating them; a directory entry walks and
    // creates every component. For a file "a/b/c", a and b must already exist.
    for (std::size_t k = 0; k + 1 < parts.size() || (is_dir && k < parts.size()); ++k) {
      fd_guard sub(open_subdir(dir.fd, parts[k], is_dir));
      if (sub.fd < 0) {
        const int e = errno;
        if (is_dir) return error(fmt::format("unzip failed to create dir '{}'", shown), errno_code(e));
        return error(fmt::format("unzip failed to create file '{}'", shown), errno_code(e));
      }
      dir = std::move(sub);
    }
    extracted = true;
    if (is_dir) return std::nullopt;
    const std::string leaf(parts.back());
    // O_TRUNC replaces an existing file's contents, while O_NOFOLLOW makes a symbolic link in the
    // leaf's place an error.
    fd_guard out(::openat(dir.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.fd < 0) return error(fmt::format("unzip failed to create file '{}'", shown), errno_code(errno));
    std::array<char, 8192> buf;
    std::uint64_t copied = 0;
    for (;;) {
      // Checked before each piece, so a stop takes effect within 8 KiB of output.
      if (auto e = stopped()) return e;
      zip_int64_t n = 0;
      if (decoder) {
        auto got = decoder->read(buf.data(), buf.size());
        if (!got) return std::move(got.error()).context("unzip failed to copy file");
        n = static_cast<zip_int64_t>(*got);
      } else {
        n = zip_fread(zf, buf.data(), buf.size());
        if (n < 0) return error(zip_file_strerror(zf)).context("unzip failed to copy file");
      }
      if (n == 0) break;
      // The reader checks the data against the entry's checksum, not against its
      // declared size: a small entry could otherwise fill the disk.
      copied += static_cast<std::uint64_t>(n);
      // The check precedes the write. With 10 declared bytes, a first piece of 8192 fails here and
      // none of it is written.
      if (sized && copied > st.size)
        return error(fmt::format("the archive entry '{}' holds more than the {} bytes it declares",
                                 terminal_safe(name), st.size))
            .context("unzip failed to copy file");
      // write may take fewer bytes than asked or be interrupted; the loop retries until the whole
      // piece is out.
      for (zip_int64_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return write_failure(dest, errno);
        done += w;
      }
    }
    // Taking the descriptor from the guard closes it only once. A close error is reported because
    // a write error may surface only then; EINTR is not treated as one.
    if (::close(std::exchange(out.fd, -1)) != 0 && errno != EINTR)
      return write_failure(dest, errno);
    return std::nullopt;
  }

  // Any other value, stop_abandoned included, lets the work go on.
  std::optional<error> stopped() const {
    switch (stop.load()) {
      case stop_cancelled: return error("Unpacking cancelled");
      case stop_channel_closed: return error("Command channel closed");
      default: return std::nullopt;
    }
  }

  zip_t* za_;
  fd_guard target_;
  fs::path target_path_;
  std::uint32_t total_;
  std::uint64_t next_ = 0;
  std::uint32_t current_ = 0;
};

struct opened {
  std::unique_ptr<unzipper> job;
  std::optional<error> failure;
};

opened open_archive(const fs::path& zip_path, const fs::path& target) {
  opened o;
  // On success zip_fdopen takes over the descriptor and zip_discard later closes it; on failure it
  // is closed here.
  const int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    o.failure = error(errno_code(errno));
    return o;
  }
  int code = 0;
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!za) {
    ::close(fd);
    o.failure = error(zip_error_text(code));
    return o;
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  fd_guard dir;
  if (!ec) {
    dir = fd_guard(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    zip_discard(za);
    o.failure = error(fmt::format("Failed to create dir '{}'", utf8_lossy(target.native())), ec);
    return o;
  }
  // A negative count (libzip's error value) becomes 0, and a larger one is capped at UINT32_MAX.
  const zip_int64_t n = zip_get_num_entries(za, 0);
  o.job = std::make_unique<unzipper>(za, std::move(dir), target,
                                     static_cast<std::uint32_t>(n < 0 ? 0 : std::min<zip_int64_t>(n, UINT32_MAX)));
  return o;
}

// Break or Stop on `commands` stop the extraction; a closed queue ends it; other
// messages are dropped. Cancelled once the extraction is over.
boost::asio::awaitable<void> watch_commands(plugin_command_receiver* commands, unzipper* job) {
  const stop_reason why = co_await next_stop_request(*commands);
  job->stop.store(why);
}

asio::awaitable<result<void>> extract_all(unzipper& job, proto::progress_info& info, progress_sender& progress,
                                          std::size_t strip_components) {
  auto report = [&info](std::uint32_t current) {
    info.current = current;
    proto::progress p{info};
    return proto::message(std::move(p));
  };
  {
    auto m = report(0);
    co_await progress.send(std::move(m));
  }
  for (;;) {
    auto next_batch = [&] { return job.run_batch(strip_components); };
    // Capturing by reference is valid because each batch is awaited here, so only one batch runs
    // at a time.
    auto batch = co_await run_blocking(std::move(next_batch));
    if (batch.failure) co_return std::move(*batch.failure);
    if (batch.finished) break;
    auto m = report(job.current());
    co_await progress.send(std::move(m));
  }
  // The last report uses the total, so it reads complete even when skipped trailing entries left
  // current lower.
  auto last = report(job.total());
  co_await progress.send(std::move(last));
  co_return result<void>{};
}

}  // namespace

boost::asio::awaitable<result<void>> unzip_file(fs::path zip_path, fs::path target, std::string message,
                                                progress_sender progress, std::size_t strip_components,
                                                plugin_command_receiver* commands) {
  QVX_INFO(shell_log_target, "Unzipping {} to {}", utf8_lossy(zip_path.native()), utf8_lossy(target.native()));
  auto open_job = [&] { return open_archive(zip_path, target); };
  auto o = co_await run_blocking(std::move(open_job));
  if (o.failure) co_return std::move(*o.failure);
  unzipper& job = *o.job;
  proto::progress_info info;
  info.message = std::move(message);
  info.template_ = l10n::localize_plain(l10n::key::progress_files_eta);
  info.total = job.total();
  if (!commands) co_return co_await extract_all(job, info, progress, strip_components);

  const auto ex = co_await asio::this_coro::executor;
  auto watcher = async::task::spawn(ex, watch_commands(commands, &job));
  std::exception_ptr interrupted;
  result<void> outcome;
  try {
    // A cancellation of this coroutine arrives as a system_error. It is held so the watcher is
    // still cleaned up before it is rethrown.
    outcome = co_await extract_all(job, info, progress, strip_components);
  } catch (const boost::system::system_error&) {
    interrupted = std::current_exception();
  }
  // The watcher must be gone before `commands` goes back to the caller.
  if (interrupted) co_await asio::this_coro::reset_cancellation_state();
  watcher.cancel();
  co_await watcher.wait();
  if (interrupted) std::rethrow_exception(interrupted);
  co_return outcome;
}

}  // namespace qvx::client
