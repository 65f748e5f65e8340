/*
 * Builds a problem report and sends it to the server. send_report copies what it needs from the
 * shared configuration, then build_report_archive writes an in-memory zip through zip_writer with
 * metadata.txt, the configuration with its secrets redacted (or a note saying why it was left out)
 * and the client.log files from the cache directory. It streams that zip into a new 0600 file in
 * the temporary directory. upload_report then posts the file as multipart form data to a URL
 * derived from the server address, authenticated by the stored token. The archive file is deleted
 * on every return once it has been created, and also on Ctrl-C.
 */
#include "client/report.hpp"

#include "client/build_info.hpp"
#include "client/config.hpp"
#include "client/download/curl_lib.hpp"
#include "client/dirs.hpp"
#include "client/l10n/l10n.hpp"
#include "client/process/stop_watcher.hpp"
#include "client/terminal_text.hpp"
#include "common/digest.hpp"
#include "common/fd_write.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/utf8.hpp"
#include "common/file_error.hpp"

// With exceptions off, toml::parse returns a parse_result that is tested for success instead of
// throwing on bad input.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <system_error>

namespace qvx::client {
namespace {

namespace fs = std::filesystem;

// Replaces the whole value of a secret key or proxy, and only the credential parts of a server
// URL.
constexpr std::string_view redacted = "***REDACTED***";

// Turns a raw errno into a boost error code in the system category, for result errors.
boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// Folds only ASCII letters, so key matching never depends on the locale and non-ASCII bytes pass
// through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Declared ahead because tables and arrays recurse into each other.
void redact_config_value(toml::node& node);

// Matching ignores case: "API_Token" lowers to "api_token", contains "token", and its value is
// replaced whatever its type, even a whole table. Keys are only collected during the loop and
// replaced afterwards, so the table is never changed while it is being iterated.
void redact_table(toml::table& table) {
  std::vector<std::string> secret_keys;
  for (auto&& [key, value] : table) {
    const std::string k = ascii_lower(key.str());
    if (k.find("token") != std::string::npos || k.find("password") != std::string::npos ||
        k.find("secret") != std::string::npos) {
      secret_keys.emplace_back(key.str());
      continue;
    }
    // A proxy URL that carries credentials loses its whole value; one without credentials stays as
    // written.
    if (k == "proxy" && value.is_string()) {
      if (mask_url_secrets(value.as_string()->get()).masked) secret_keys.emplace_back(key.str());
      continue;
    }
    // The server URL stays readable, with only its masked parts turned into the placeholder.
    if (k == "server" && value.is_string()) {
      if (auto masked = mask_url_secrets(value.as_string()->get(), redacted); masked.masked)
        *value.as_string() = std::move(masked.text);
      continue;
    }
    // Any other value is searched for nested tables, including tables inside arrays.
    redact_config_value(value);
  }
  // insert_or_assign puts a plain string where the value was, even if that value was a table or an
  // array.
  for (const auto& k : secret_keys) table.insert_or_assign(k, std::string(redacted));
}

void redact_config_value(toml::node& node) {
  if (auto* arr = node.as_array()) {
    for (auto& element : *arr) redact_config_value(element);
  } else if (auto* table = node.as_table()) {
    redact_table(*table);
  }
}

// The redacted configuration back as TOML text. Written here rather than with the
// TOML library's formatter, which pulls in the maths library for one column
// estimate: a library every agent would load and keep mapped for a report.
void put_key(std::string& out, std::string_view key) {
  // A key is written bare only when it is non-empty and uses just ASCII letters, digits, '_' and
  // '-'. Anything else, the empty key included, goes out quoted.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (bare)
    out += key;
  else
    append_toml_string(out, key);
}

// Date and time values use the TOML library's stream output, which writes them in TOML form.
template <class T>
std::string streamed(const T& v) {
  std::ostringstream s;
  s << v;
  return std::move(s).str();
}

// Writes one value in inline form. Nested tables come out as "{ a = 1, b = 2 }" and an empty one
// as "{}".
void put_value(std::string& out, const toml::node& n) {
  if (auto* v = n.as_string()) {
    append_toml_string(out, v->get());
  } else if (auto* i = n.as_integer()) {
    out += fmt::format("{}", i->get());
  } else if (auto* f = n.as_floating_point()) {
    std::string text = fmt::format("{}", f->get());
    // fmt writes 1.0 as "1", which would read back as an integer, so ".0" is added. "1e+20"
    // already contains an 'e' and is left alone.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "nan" and "inf" stand as they are
    out += text;
  } else if (auto* b = n.as_boolean()) {
    out += b->get() ? "true" : "false";
  } else if (auto* d = n.as_date()) {
    out += streamed(d->get());
  } else if (auto* t = n.as_time()) {
    out += streamed(t->get());
  } else if (auto* dt = n.as_date_time()) {
    out += streamed(dt->get());
  } else if (auto* a = n.as_array()) {
    out += '[';
    // Arrays are always written inline, including arrays of tables, because put_table gives
    // headers only to direct child tables.
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      put_value(out, *a->get(i));
    }
    out += ']';
  } else if (auto* t = n.as_table()) {
    out += '{';
    bool first = true;
    for (auto&& [key, value] : *t) {
      out += first ? " " : ", ";
      first = false;
      put_key(out, key.str());
      out += " = ";
      put_value(out, value);
    }
    out += first ? "}" : " }";
  }
}

// Plain values first, then each table under its own header, deepest last.
void put_table(std::string& out, const toml::table& table, const std::string& path) {
  // Plain values must come before any sub-header, or TOML would assign them to the last table
  // opened.
  for (auto&& [key, value] : table) {
    if (value.is_table()) continue;
    put_key(out, key.str());
    out += " = ";
    put_value(out, value);
    out += '\n';
  }
  for (auto&& [key, value] : table) {
    if (!value.is_table()) continue;
    std::string sub = path;
    // Header paths are dotted from the root: table "b" inside "a" becomes "[a.b]", and each part
    // is quoted by put_key where needed.
    if (!sub.empty()) sub += '.';
    put_key(sub, key.str());
    // A blank line separates sections, but nothing is added before a header that opens the output.
    if (!out.empty()) out += '\n';
    out += '[' + sub + "]\n";
    put_table(out, *value.as_table(), sub);
  }
}

// libzip's own date conversion uses local time; the archive carries UTC.
std::pair<zip_uint16_t, zip_uint16_t> dos_time_utc(std::time_t now) {
  std::tm t{};
  gmtime_r(&now, &t);
  // tm_year counts from 1900, and DOS dates cannot go before 1980, so any earlier clock is clamped
  // to the start of 1980.
  if (t.tm_year < 80) t = std::tm{.tm_sec = 0, .tm_min = 0, .tm_hour = 0, .tm_mday = 1, .tm_mon = 0, .tm_year = 80};
  // Seconds are stored halved: 13:45:59 packs as 13<<11 | 45<<5 | 29, and the odd second is lost.
  const auto time = static_cast<zip_uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  const auto date = static_cast<zip_uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  return {time, date};
}

// Reads a whole file into a malloc'd block that libzip takes over.
struct file_bytes {
  void* data = nullptr;
  std::size_t size = 0;
};

// open_context is used only for a failed open. A read failure carries just the system error.
result<file_bytes> read_whole(const fs::path& path, std::string_view open_context) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(std::string(open_context), errno_code(errno));
  std::string buf;
  struct stat st {};
  // The size is only a hint for reserving space. Reading goes on until end of file, so a log that
  // grows meanwhile is taken in full.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) buf.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return error(errno_code(e));
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  file_bytes out;
  out.size = buf.size();
  // At least one byte is allocated, so an empty file still gets a non-null block and is not
  // mistaken for a failed allocation.
  out.data = std::malloc(std::max<std::size_t>(1, buf.size()));
  if (!out.data) return error(errno_code(ENOMEM));
  std::memcpy(out.data, buf.data(), buf.size());
  return out;
}

// Builds the zip in memory. The buffer source gets an extra reference through zip_source_keep, so
// it outlives zip_close and finish_to can read the finished bytes back from it.
class zip_writer {
 public:
  zip_writer() {
    zip_error_t ze;
    zip_error_init(&ze);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (src_) {
      za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &ze);
      if (za_) {
        zip_source_keep(src_);
      } else {
        // If opening fails, the source is freed here and the libzip message is kept so that
        // ready() can report it.
        zip_source_free(src_);
        src_ = nullptr;
      }
    }
    if (!za_) failure_ = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    // The time is taken once, so every entry in the archive carries the same timestamp.
    const auto [t, d] = dos_time_utc(std::time(nullptr));
    dos_time_ = t;
    dos_date_ = d;
  }
  ~zip_writer() {
    // za_ is still set only if finish_to never closed the archive; discarding drops the pending
    // entries without writing them.
    if (za_) zip_discard(za_);
    if (src_) zip_source_free(src_);
  }
  zip_writer(const zip_writer&) = delete;
  zip_writer& operator=(const zip_writer&) = delete;

  // Must succeed before add or finish_to, which use za_ without checking it.
  result<void> ready() const {
    if (!za_) return error(failure_);
    return {};
  }

  // Takes over `bytes` (freed by libzip, also on error).
  result<void> add(const std::string& name, file_bytes bytes) {
    // The final 1 makes libzip free the data along with the source. Only a failure to create the
    // source leaves the freeing to this code.
    zip_source_t* s = zip_source_buffer(za_, bytes.data, bytes.size, 1);
    if (!s) {
      std::free(bytes.data);
      return error(zip_strerror(za_));
    }
    // ZIP_FL_OVERWRITE makes a second entry with the same name replace the first, where libzip
    // would otherwise reject it.
    const zip_int64_t idx = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(s);
      return error(zip_strerror(za_));
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // The source already belongs to the archive by this point, so a failure here frees nothing.
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za_, i, dos_time_, dos_date_, 0) != 0)
      return error(zip_strerror(za_));
    return {};
  }
  result<void> add_text(const std::string& name, std::string_view text) {
    file_bytes b;
    b.size = text.size();
    b.data = std::malloc(std::max<std::size_t>(1, text.size()));
    if (!b.data) return error(errno_code(ENOMEM));
    std::memcpy(b.data, text.data(), text.size());
    return add(name, b);
  }

  // Compresses everything and writes the archive to `fd` in pieces, so that the
  // finished archive is never copied whole.
  result<void> finish_to(int fd) {
    // zip_close compresses every entry into the buffer source. On success the archive handle is
    // gone, so za_ is cleared; on failure it stays set for the destructor to discard.
    if (zip_close(za_) != 0) {
      std::string why = zip_strerror(za_);
      return error(std::move(why));
    }
    za_ = nullptr;
    if (zip_source_open(src_) != 0) return error(zip_error_strerror(zip_source_error(src_)));
    std::vector<char> buf(1 << 16);
    result<void> r;
    for (;;) {
      const zip_int64_t n = zip_source_read(src_, buf.data(), buf.size());
      if (n < 0) {
        r = error(zip_error_strerror(zip_source_error(src_)));
        break;
      }
      if (n == 0) break;
      // write may take only part of a piece, so the loop goes on from where it stopped and retries
      // on EINTR.
      for (zip_int64_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          r = error(errno_code(errno));
          break;
        }
        done += w;
      }
      // The inner break leaves only the write loop; this check ends the read loop too once a write
      // has failed.
      if (!r) break;
    }
    zip_source_close(src_);
    return r;
  }

 private:
  zip_source_t* src_ = nullptr;
  zip_t* za_ = nullptr;
  std::string failure_;
  zip_uint16_t dos_time_ = 0, dos_date_ = 0;
};

// The configuration entry: the redacted text, or why it was left out.
result<std::string> redacted_config_file(const fs::path& config_path) {
  // Bounded like the agent's own read of it: a FIFO or a device given as the
  // configuration cannot hold the report up.
  auto text = read_whole_file(config_path);
  // A read failure and text that is not UTF-8 both come out as "unreadable". Parse and serialize
  // errors from redacted_config_text are passed on as they are.
  if (!text || !valid_utf8(*text)) return error("unreadable");
  return redacted_config_text(*text);
}

// Owns the easy handle, the form and the header list, and frees all three. The curl_lib it refers
// to must outlive it, and h may be null if init failed.
struct curl_handle {
  explicit curl_handle(const curl_lib& lib) : c(lib), h(lib.easy_init()) {}
  ~curl_handle() {
    if (headers) c.slist_free_all(headers);
    if (mime) c.mime_free(mime);
    if (h) c.easy_cleanup(h);
  }
  curl_handle(const curl_handle&) = delete;
  curl_handle& operator=(const curl_handle&) = delete;
  const curl_lib& c;
  CURL* h;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
};

// The answer's body only ends up in the error line, which shows at most this much.
constexpr std::size_t shown_body_max = 64 * 1024;

struct answer_body {
  std::string text;
  bool cut = false;  // the transfer was ended once the text was full
};

// Takes only what still fits. With 65,000 bytes stored and 2,000 offered, 536 are appended, the
// text is full, and returning 0 makes curl end the transfer with CURLE_WRITE_ERROR. upload_report
// does not count that as a failure when cut is set.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<answer_body*>(out);
  const std::size_t n = size * count;
  body->text.append(data, std::min(n, shown_body_max - body->text.size()));
  if (body->text.size() < shown_body_max) return n;
  // Nothing more is shown: a server that streams without end would otherwise keep
  // the command reading for ever. Taking less than offered ends the transfer.
  body->cut = true;
  return 0;
}

// Streams the archive into the form part. Zero at end of file ends the part; zero after a read
// error aborts the upload.
std::size_t read_archive(char* buffer, std::size_t size, std::size_t count, void* file) {
  const std::size_t n = std::fread(buffer, 1, size * count, static_cast<std::FILE*>(file));
  if (n == 0 && std::ferror(static_cast<std::FILE*>(file))) return CURL_READFUNC_ABORT;
  return n;
}

std::string new_archive_name() {
  const auto id = boost::uuids::random_generator()();
  // A random UUID keeps the names of concurrent reports apart, and the O_EXCL open in
  // build_report_archive refuses any name that already exists.
  return "quorvex-report-" + hex_lower(id.data) + ".zip";
}

}  // namespace

std::string report_metadata_text(const report_metadata& m) {
  // A missing message becomes an empty "message:" line, so the line count is always the same.
  return fmt::format("version: {}\nplatform: {}\nagent_id: {}\nhwid: {}\nserver: {}\nmessage: {}\n", m.version,
                     m.platform, m.agent_id, m.hwid, m.server, m.message.value_or(""));
}

std::string redact_server_url(const url& u) { return mask_url_secrets(u.href(), redacted).text; }

// Comments and layout of the original file do not survive, because only the parsed table is
// written back out.
result<std::string> redacted_config_text(std::string_view toml_text) {
  toml::parse_result parsed = toml::parse(toml_text);
  if (!parsed) return error("Failed to parse the config as TOML");
  toml::table table = std::move(parsed).table();
  redact_table(table);
  std::string text;
  put_table(text, table, "");
  // What goes into the archive must read back as TOML.
  if (!toml::parse(text)) return error("Failed to serialize the redacted config");
  // in_place_value states that the string is the result's value, not the text of an error.
  return result<std::string>(boost::system::in_place_value, std::move(text));
}

result<std::vector<fs::path>> report_log_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A cache directory that does not exist yet means there are no logs, not an error. An error
  // partway through the listing keeps whatever was found before it.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return error(fmt::format("Failed to read the log dir {}", utf8_lossy(dir.native())), ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    const std::string name = path.filename().native();
    // Rotated files such as "client.log.1" are included. Sorting is by name, so "client.log.10"
    // comes before "client.log.2".
    if (!valid_utf8(name) || !name.starts_with("client.log")) continue;
    std::error_code sec;
    if (!fs::is_regular_file(path, sec) || sec) continue;
    out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

result<void> build_report_archive(const fs::path& archive, const report_metadata& metadata,
                                  const fs::path& config_path, const std::vector<fs::path>& logs, bool& created) {
  const std::string shown = utf8_lossy(archive.native());
  // O_EXCL and O_NOFOLLOW refuse an existing file or symlink at this path, and mode 0600 keeps the
  // logs private.
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return error(fmt::format("Failed to create the archive {}", shown), errno_code(errno));
  // Set straight after creation, so the caller's remover deletes even a half-written archive, but
  // never a file this call did not create.
  created = true;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};

  zip_writer zip;
  if (auto r = zip.ready(); !r) return std::move(r.error()).context(fmt::format("Failed to create the archive {}", shown));
  if (auto r = zip.add_text("metadata.txt", report_metadata_text(metadata)); !r) return r;
  if (auto cfg = redacted_config_file(config_path)) {
    if (auto r = zip.add_text("client.toml", *cfg); !r) return r;
  } else {
    QVX_DEBUG(report_log_target, "Config {} left out of the report: {}", utf8_lossy(config_path.native()),
              cfg.error().message());
    const std::string text = fmt::format("config omitted, it could not be read or parsed: {}\n", cfg.error().message());
    if (auto r = zip.add_text("client.toml.omitted", text); !r) return r;
  }
  for (const auto& log : logs) {
    const std::string name = log.filename().native();
    // Any log that cannot be named or read fails the whole report; only the configuration is
    // allowed to be left out.
    if (!valid_utf8(name)) return error("Log file has no usable name");
    auto bytes = read_whole(log, fmt::format("Failed to read the log {}", utf8_lossy(log.native())));
    if (!bytes) return std::move(bytes.error());
    if (auto r = zip.add("logs/" + name, *bytes); !r) return r;
  }
  if (auto r = zip.finish_to(fd); !r)
    return std::move(r.error()).context(fmt::format("Failed to finish the archive {}", shown));
  // EINVAL means the file does not support syncing, which is not treated as a failure.
  if (::fsync(fd) != 0 && errno != EINVAL) return file_error("write", archive, errno_code(errno));
  return {};
}

// Keeps the scheme and host, cuts the path after its last '/', and appends the report route; any
// query is dropped. "/qvx/app" becomes "/qvx/api/contact/report/", and "/" becomes
// "/api/contact/report/".
result<url> report_url(const url& server) {
  const std::string& href = server.href();
  const auto path = server.path();
  if (!path.starts_with('/'))
    return error("the server URL cannot be a base").context("Failed to build the report URL");
  // This offset relies on path() being a view into href.
  const auto path_begin = static_cast<std::size_t>(path.data() - href.data());
  std::string joined = href.substr(0, path_begin);
  joined += path.substr(0, path.rfind('/') + 1);
  joined += "api/contact/report/";
  auto u = url::parse(joined);
  if (!u) return std::move(u.error()).context("Failed to build the report URL");
  return u;
}

result<void> upload_report(const fs::path& archive, std::string_view token, const url& server,
                           const report_metadata& metadata, const http_client& client) {
  std::FILE* file = std::fopen(archive.c_str(), "rb");
  if (!file)
    return error(fmt::format("Failed to read the archive {}", utf8_lossy(archive.native())), errno_code(errno));
  struct file_closer {
    std::FILE* f;
    ~file_closer() { std::fclose(f); }
  } close_file{file};
  // The file size from fstat becomes the declared length of the archive part.
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0)
    return error(fmt::format("Failed to read the archive {}", utf8_lossy(archive.native())), errno_code(errno));

  auto target = report_url(server);
  if (!target) return std::move(target.error());
  const std::string shown = redact_server_url(*target);
  auto send_failed = [&shown](std::string cause) {
    return error(std::move(cause)).context(fmt::format("Failed to send the report to {}", shown));
  };
  if (token.find_first_of("\r\n") != std::string_view::npos) return send_failed("the token is not a valid header value");

  const curl_lib& lib = client.curl();
  // Declared after close_file, so curl lets go of the form before the file is closed.
  curl_handle c(lib);
  if (!c.h || !client.configure(c.h)) return send_failed("the HTTP client could not be set up");
  c.mime = lib.mime_init(c.h);
  curl_mimepart* part = lib.mime_addpart(c.mime);
  lib.mime_name(part, "archive");
  lib.mime_data_cb(part, static_cast<curl_off_t>(st.st_size), &read_archive, nullptr, nullptr, file);
  lib.mime_filename(part, "report.zip");
  lib.mime_type(part, "application/zip");
  auto text_part = [&c, &lib](const char* name, const std::string& value) {
    curl_mimepart* p = lib.mime_addpart(c.mime);
    lib.mime_name(p, name);
    lib.mime_data(p, value.data(), value.size());
  };
  // hwid and server are not sent as form fields; they reach the server only inside metadata.txt.
  text_part("version", metadata.version);
  text_part("platform", metadata.platform);
  text_part("agent_guid", metadata.agent_id);
  if (metadata.message) text_part("message", *metadata.message);

  const std::string auth = "Authorization: Token " + std::string(token);
  c.headers = lib.slist_append(c.headers, auth.c_str());
  // No pause for "100 Continue": the server answers the whole request.
  c.headers = lib.slist_append(c.headers, "Expect:");
  answer_body body;
  char errbuf[CURL_ERROR_SIZE] = {};
  lib.set_text(c.h, CURLOPT_URL, target->href().c_str());
  lib.set_mime(c.h, CURLOPT_MIMEPOST, c.mime);
  lib.set_list(c.h, CURLOPT_HTTPHEADER, c.headers);
  lib.set_write_callback(c.h, CURLOPT_WRITEFUNCTION, &collect_body);
  lib.set_pointer(c.h, CURLOPT_WRITEDATA, &body);
  lib.set_pointer(c.h, CURLOPT_ERRORBUFFER, errbuf);
  // A redirect must not turn the POST into a GET or carry the token elsewhere.
  lib.set_long(c.h, CURLOPT_FOLLOWLOCATION, 0L);
  const CURLcode code = lib.easy_perform(c.h);
  // Failure text comes from the client and libcurl's error buffer. The transfer that collect_body
  // ended on purpose counts as a received answer.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body.cut))
    return send_failed(client.failure_text(c.h, code, errbuf));
  long status = 0;
  lib.get_long(c.h, CURLINFO_RESPONSE_CODE, &status);
  // With redirects off, a 3xx answer falls through to the generic failure with its status. status
  // stays 0 if no response code was received.
  if (status >= 200 && status <= 299) return {};
  if (status == 413) return error(l10n::localize_plain(l10n::key::report_too_large));
  const std::string status_text = std::to_string(status);
  // The server's words reach the terminal: no control character of theirs may.
  const std::string body_text = terminal_safe(body.text);
  return error(l10n::localize(l10n::key::report_failed, {{"status", status_text}, {"body", body_text}}));
}

// Copies the needed settings in a single read of the shared configuration, so the slow archive and
// upload steps run without holding it.
result<void> send_report(const std::optional<std::string>& message, const shared_config& config,
                         http_limits limits) {
  struct copied {
    url server;
    std::optional<std::string> token;
    std::string agent_id;
    std::string hwid;
    fs::path config_path;
  };
  auto values = config.read([](const client_config& c) {
    return copied{c.server, c.token, c.agent_id, get_hwid(c), c.config_path};
  });
  if (!values.token) return error(l10n::localize_plain(l10n::key::report_not_logged_in));
  // A line break would end the header early and smuggle in whatever follows.
  if (values.token->find_first_of("\r\n") != std::string::npos)
    return error("The stored token contains a line break; log in again");

  report_metadata metadata{client::version, std::string(platform_name()), values.agent_id, values.hwid,
                           redact_server_url(values.server), message};
  auto log_dir = get_cache_dir();
  if (!log_dir) return std::move(log_dir.error());
  auto logs = report_log_files(*log_dir);
  if (!logs) return std::move(logs.error());

  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty gives a relative path.
  const fs::path archive = fs::path(tmp ? tmp : "/tmp") / new_archive_name();
  bool created = false;
  // Ctrl-C ends the process at once, without unwinding to the remover below.
  removed_at_exit remove_if_interrupted(archive.native());
  struct remover {
    const fs::path& path;
    bool& created;
    ~remover() {
      if (created) ::unlink(path.c_str());
    }
  } remove_archive{archive, created};

  // The archive is built and checked before any HTTP client is created.
  if (auto r = build_report_archive(archive, metadata, values.config_path, *logs, created); !r) return r;
  std::error_code ec;
  const auto size = fs::file_size(archive, ec);
  if (ec) return file_error("read the size of", archive, ec);
  QVX_DEBUG(report_log_target, "Packed {} log file(s) into {} ({} bytes)", logs->size(),
            utf8_lossy(archive.native()), size);
  auto client = create_http_client(config, limits);
  if (!client) return std::move(client.error());
  return upload_report(archive, *values.token, values.server, metadata, *client);
}

result<void> run_report_command(const report_args& args, const shared_config& config) {
  // Errors go back to the caller untouched; only success prints the localized line to stdout.
  auto r = send_report(args.message, config);
  if (!r) return r;
  std::string line = l10n::localize_plain(l10n::key::report_sent);
  line += '\n';
  write_all(STDOUT_FILENO, line);
  return {};
}

}  // namespace qvx::client
