#include "client/plugins/web_server.hpp"

#include "client/download/cache_dir.hpp"
#include "client/download/download.hpp"
#include "client/download/unzip.hpp"
#include "client/l10n/l10n.hpp"
#include "client/plugins/files.hpp"
#include "client/plugins/setup_lock.hpp"
#include "client/process/stop_watcher.hpp"
#include "common/async/notify.hpp"
#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/utf8.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <vector>

std::string_view qvx_embedded_httpd_conf_webdav() noexcept;
std::string_view qvx_embedded_httpd_conf_onec() noexcept;

namespace qvx::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One installation at a time in the process: a second endpoint that starts
// meanwhile waits, then finds the marker.
class in_process_lock {
 public:
  // Cancelled while waiting: the lock is not taken.
  asio::awaitable<void> acquire() {
    for (;;) {
      const auto ticket = released_.prepare();
      {
        std::lock_guard lock(mutex_);
        if (!held_) {
          held_ = true;
          co_return;
        }
      }
      co_await released_.wait(ticket);
    }
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  bool held_ = false;  // guarded by mutex_
  async::notify released_;
};

in_process_lock& httpd_setup_lock() {
  static in_process_lock lock;
  return lock;
}

struct in_process_guard {
  in_process_lock* lock;
  ~in_process_guard() { lock->release(); }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// A signed 32-bit decimal with an optional sign, worded as the standard number
// parser words its errors.
result<std::int32_t> parse_pid(std::string_view text) {
  if (text.empty()) return error(std::string("cannot parse integer from empty string"));
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return error(std::string("invalid digit found in string"));
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return error(std::string("invalid digit found in string"));
    value = value * 10 + (c - '0');
    if (value > std::int64_t{INT32_MAX} + 1)
      return error(std::string(negative ? "number too small to fit in target type"
                                        : "number too large to fit in target type"));
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return error(std::string("number too large to fit in target type"));
  return static_cast<std::int32_t>(value);
}

enum class process_kind { gone, ours, other };

// Whether `path` (absolute) lies inside `dir` (absolute, canonical).
bool inside(const fs::path& path, const fs::path& dir) {
  const auto p = path.lexically_normal();
  auto d = dir.lexically_normal().string();
  if (d.empty() || d.back() != '/') d += '/';
  return p.string().compare(0, d.size(), d) == 0;
}

// Is `pid` the web server of the publication configured by `conf_file`, run from
// the installation in `server_root`? Its executable tells the installation; when
// that link cannot be read (another user's process), the program named first on
// its command line. The publication: an argument that is its configuration file.
process_kind classify_process(int pid, const fs::path& server_root, const fs::path& conf_file) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return process_kind::gone;
  std::error_code ec;
  auto root = fs::weakly_canonical(server_root, ec);
  if (ec) root = server_root;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  auto cmdline = read_text_file(proc / "cmdline");
  if (!cmdline || cmdline->empty()) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return process_kind::gone;
    return process_kind::other;
  }
  std::vector<std::string_view> args;
  for (std::string_view rest = *cmdline; !rest.empty();) {
    const auto end = rest.find('\0');
    args.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::string conf = conf_file.string();
  if (std::find(args.begin() + 1, args.end(), conf) == args.end()) return process_kind::other;

  std::array<char, PATH_MAX> buf;
  const auto n = ::readlink((proc / "exe").c_str(), buf.data(), buf.size());
  if (n > 0 && static_cast<std::size_t>(n) < buf.size()) {
    std::string exe(buf.data(), static_cast<std::size_t>(n));
    // An installation unpacked again since the server started.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return inside(exe, root) ? process_kind::ours : process_kind::other;
  }
  const std::string_view program = args.front();
  if (program.empty() || program.front() != '/') return process_kind::other;
  return inside(fs::path(program), root) ? process_kind::ours : process_kind::other;
}

}  // namespace

bool is_guid_text(std::string_view guid) noexcept {
  if (guid.empty()) return false;
  for (char c : guid) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Once our server has ended, its process-id file is stale. A file that names a
// live process belongs to a newer server of the same publication: it stays.
void remove_pid_file_of_ended_server(const fs::path& pid_file) {
  auto text = read_text_file(pid_file);
  if (!text) return;
  if (auto pid = parse_pid(trim(*text)); pid && *pid > 0 && ::kill(*pid, 0) == 0) return;
  std::error_code ec;
  fs::remove(pid_file, ec);
  if (ec) QVX_WARN(httpd_log_target, "Failed to remove PID file {}: {}", pid_file.string(), describe(ec));
}

// The value of the first `name` directive ("User daemon" -> "daemon"), if any.
std::optional<std::string> directive_value(std::string_view config, std::string_view name) {
  std::size_t pos = 0;
  while (pos < config.size()) {
    auto end = config.find('\n', pos);
    if (end == std::string_view::npos) end = config.size();
    const auto line = trim(config.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() > name.size() && line.starts_with(name) && (line[name.size()] == ' ' || line[name.size()] == '\t'))
      return std::string(trim(line.substr(name.size())));
  }
  return std::nullopt;
}

struct server_user {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // every group it belongs to, its own included
};

std::optional<server_user> lookup_server_user(const std::string& user, const std::optional<std::string>& group_name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  server_user out{user, pw.pw_uid, pw.pw_gid, {}};
  if (group_name) {
    struct group gr {};
    struct group* g = nullptr;
    std::vector<char> gbuf(16384);
    if (::getgrnam_r(group_name->c_str(), &gr, gbuf.data(), gbuf.size(), &g) == 0 && g) out.gid = g->gr_gid;
  }
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  if (::getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  groups.push_back(out.gid);
  out.groups = std::move(groups);
  return out;
}

// Whether `u` may do `want` (a mask of 4, 2, 1) on `st` by its mode bits.
bool permits(const struct stat& st, const server_user& u, unsigned want) {
  unsigned bits = st.st_mode & 07;
  if (st.st_uid == u.uid) {
    bits = (st.st_mode >> 6) & 07;
  } else if (std::find(u.groups.begin(), u.groups.end(), st.st_gid) != u.groups.end()) {
    bits = (st.st_mode >> 3) & 07;
  }
  return (bits & want) == want;
}

// The first directory on the way to `dir` (itself included) that `u` cannot
// search, or the empty path.
fs::path unreachable_for(const fs::path& dir, const server_user& u) {
  fs::path walked;
  for (const auto& part : dir.lexically_normal()) {
    walked /= part;
    struct stat st {};
    if (::stat(walked.c_str(), &st) != 0) return {};
    if (!permits(st, u, 1)) return walked;
  }
  return {};
}

// Started by root, the server switches to the user of its "User" directive before
// it answers requests; the agent's own files stay root's. That user, when the
// agent runs as root and the user exists; otherwise none.
std::optional<server_user> server_user_of(std::string_view config) {
  if (::geteuid() != 0) return std::nullopt;
  const auto user_name = directive_value(config, "User");
  if (!user_name) return std::nullopt;
  auto user = lookup_server_user(*user_name, directive_value(config, "Group"));
  if (!user) QVX_WARN(httpd_log_target, "The web server's user {} does not exist on this machine", *user_name);
  return user;
}

// Where root's web servers keep what their user must reach: root's cache (below a
// home folder of mode 0700) is out of that user's reach.
constexpr const char* server_user_runtime_dir = "/run/quorvex";

// A stable name for one instance directory, so that two agents with different
// caches never share a folder.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The runtime folder, open: root's with mode 0755, so that every server user can
// pass through it to a folder of its own. mkdir's mode is trimmed by the umask (a
// strict one leaves 0700), and a folder left wrong by such a start, or by hand,
// would stay wrong until reboot: whatever is found is put right. Anything there but
// a directory, a link above all, is refused and never followed.
// Errors: the system error, naming the folder.
result<int> open_runtime_dir() {
  const fs::path base = server_user_runtime_dir;
  const bool made = ::mkdir(base.c_str(), 0755) == 0;
  if (!made && errno != EEXIST)
    return error(fmt::format("Failed to create the folder {}", base.string()), last_error());
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const auto ec = last_error();
    struct stat st {};
    if (::lstat(base.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return error(fmt::format("{} is not a folder; refusing to use it", base.string()));
    return error(fmt::format("Failed to open the folder {}", base.string()), ec);
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  const bool wrong_owner = ok && (st.st_uid != 0 || st.st_gid != 0);
  const bool wrong_mode = ok && (st.st_mode & 07777) != 0755;
  if (wrong_owner) ok = ::fchown(fd, 0, 0) == 0;
  if (ok && wrong_mode) ok = ::fchmod(fd, 0755) == 0;
  if (!ok) {
    const auto ec = last_error();
    ::close(fd);
    return error(fmt::format("Failed to make the folder {} root's with mode 0755", base.string()), ec);
  }
  if (!made && (wrong_owner || wrong_mode))
    QVX_INFO(httpd_log_target, "The folder {} had owner {}:{} and mode {:04o}; made it root's with mode 0755",
             base.string(), st.st_uid, st.st_gid, st.st_mode & 07777);
  return fd;
}

// The folder of one publication's lock database, owned by `user` with mode 0700:
// "/run/quorvex/dav-<instance>-<guid>". Made when missing; neither link is
// followed. Errors: the system error, naming the folder.
result<fs::path> make_lock_dir(const server_user& user, const fs::path& instance, std::string_view guid) {
  const fs::path base = server_user_runtime_dir;
  auto opened = open_runtime_dir();
  if (!opened) return std::move(opened.error());
  const int base_fd = *opened;
  const std::string name = fmt::format("dav-{:016x}-{}", fnv1a(instance.string()), guid);
  const fs::path dir = base / name;
  int fd = -1;
  if (::mkdirat(base_fd, name.c_str(), 0700) == 0 || errno == EEXIST)
    fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool ok = fd >= 0 && ::fchown(fd, user.uid, user.gid) == 0 && ::fchmod(fd, 0700) == 0;
  const auto ec = last_error();
  if (fd >= 0) ::close(fd);
  ::close(base_fd);
  if (!ok) return error(fmt::format("Failed to prepare the folder {} for user {}", dir.string(), user.name), ec);
  return result<fs::path>(boost::system::in_place_value, dir);
}

// What the agent does not own, the published folder and the directories on the
// way, is only checked and reported. A lock database left in the instance
// directory (its own folder could not be made) gets its files handed to the user,
// created empty when missing (whichever database format the server was built
// with: one file, or a ".dir" and ".pag" pair), and its directory is checked too.
// A lock folder of its own is checked all the same: a server that cannot reach it
// answers every lock with an error of its own and says why nowhere.
void prepare_for_server_user(const server_user& user, const std::optional<fs::path>& lock_file_in_instance,
                             const std::optional<fs::path>& lock_dir, const fs::path& publish_dir) {
  if (lock_dir) {
    struct stat st {};
    auto blocked = unreachable_for(*lock_dir, user);
    if (blocked.empty() && (::stat(lock_dir->c_str(), &st) != 0 || !permits(st, user, 3))) blocked = *lock_dir;
    if (!blocked.empty())
      QVX_WARN(httpd_log_target,
               "The web server runs as user {} and cannot reach its lock folder {} (stopped at {}): every WebDAV "
               "lock will fail",
               user.name, lock_dir->string(), blocked.string());
  }
  std::vector<fs::path> needed{publish_dir};
  if (lock_file_in_instance) {
    for (const char* suffix : {"", ".dir", ".pag"}) {
      const fs::path file = lock_file_in_instance->string() + suffix;
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      struct stat st {};
      const bool ok =
          fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchown(fd, user.uid, user.gid) == 0;
      const auto ec = last_error();
      if (fd >= 0) ::close(fd);
      if (!ok)
        QVX_WARN(httpd_log_target, "Failed to hand the lock database {} to user {}: {}", file.string(), user.name,
                 describe(ec));
    }
    needed.insert(needed.begin(), lock_file_in_instance->parent_path());
  }
  for (const auto& dir : needed) {
    if (auto blocked = unreachable_for(dir, user); !blocked.empty())
      QVX_WARN(httpd_log_target,
               "The web server runs as user {} and cannot search {}: it will fail to serve from {}", user.name,
               blocked.string(), dir.string());
  }
  struct stat st {};
  if (::stat(publish_dir.c_str(), &st) == 0 && !permits(st, user, 3))
    QVX_WARN(httpd_log_target, "The web server runs as user {} and may not change {}: uploads will fail",
             user.name, publish_dir.string());
}

}  // namespace

const std::unordered_map<one_c_platform, httpd_package>& httpd_packages() {
  static const std::unordered_map<one_c_platform, httpd_package> packages{
      {one_c_platform::x64, {"/opt/1C", "httpd-2.4.68-linux.zip", "httpd-x64"}},
      {one_c_platform::aarch64, {"/opt/1C", "httpd-2.4.68-aarch64-linux.zip", "httpd-aarch64"}},
      {one_c_platform::arm, {"/opt/1C", "httpd-2.4.68-arm-linux.zip", "httpd-arm"}},
  };
  return packages;
}

httpd_package webdav_httpd_package() { return httpd_packages().at(one_c_platform::x64); }

std::string_view httpd_conf_webdav() noexcept { return qvx_embedded_httpd_conf_webdav(); }
std::string_view httpd_conf_onec() noexcept { return qvx_embedded_httpd_conf_onec(); }

result<void> check_httpd_config_value(std::string_view what, std::string_view value) {
  if (!valid_utf8(value))
    return error(fmt::format("The {} {} cannot be written into the web server configuration: it is not valid UTF-8",
                             what, debug_str(utf8_lossy(value))));
  for (unsigned char c : value) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f)
      return error(fmt::format(
          "The {} {} cannot be published: a path in the web server configuration may not contain a double "
          "quote, a backslash or a control character",
          what, debug_str(value)));
  }
  // The server replaces "${NAME}" with a variable of its own or of its environment
  // wherever it reads its configuration, quoted or not: such a path would name
  // another place than the one the user typed.
  if (value.find("${") != std::string_view::npos)
    return error(fmt::format(
        "The {} {} cannot be published: a path in the web server configuration may not contain \"${{\"", what,
        debug_str(value)));
  return {};
}

result<std::string> fill_httpd_template(std::string_view template_text, const httpd_template_values& values) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> paths{{
      {"folder", values.publish_dir},
      {"server root", values.server_root},
      {"process-id file", values.pid_file},
      {"lock file", values.lock_file},
  }};
  for (const auto& [what, value] : paths) {
    if (auto ok = check_httpd_config_value(what, value); !ok) return std::move(ok.error());
  }
  const std::array<std::pair<std::string_view, std::string_view>, 6> markers{{
      {"[[PUBLISH_DIR]]", values.publish_dir},
      {"[[SRVROOT]]", values.server_root},
      {"[[PORT]]", values.port},
      {"[[PID_FILE]]", values.pid_file},
      {"[[LOCK_FILE]]", values.lock_file},
      {"[[IS_LINUX]]", ""},
  }};
  std::string out;
  out.reserve(template_text.size() + 512);
  std::size_t pos = 0;
  for (;;) {
    const auto at = template_text.find("[[", pos);
    if (at == std::string_view::npos) break;
    out.append(template_text.substr(pos, at - pos));
    const auto rest = template_text.substr(at);
    bool replaced = false;
    for (const auto& [marker, value] : markers) {
      if (rest.starts_with(marker)) {
        out.append(value);
        pos = at + marker.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.append("[[");
      pos = at + 2;
    }
  }
  out.append(template_text.substr(pos));
  return result<std::string>(boost::system::in_place_value, std::move(out));
}

void stop_stale_httpd(const fs::path& pid_file, const fs::path& server_root, const fs::path& conf_file) {
  auto text = read_text_file(pid_file);
  if (!text) {
    QVX_WARN(httpd_log_target, "Failed to read PID file {}: {}", pid_file.string(), text.error().joined());
    return;
  }
  auto pid = parse_pid(trim(*text));
  if (!pid) {
    QVX_WARN(httpd_log_target, "Failed to parse PID from file {}: {}", pid_file.string(), pid.error().joined());
    return;
  }
  if (*pid <= 0) {
    // kill() would address a process group (or every process) with such an id.
    QVX_WARN(httpd_log_target, "Ignoring PID {} from file {}: not a single process", *pid, pid_file.string());
  } else {
    switch (classify_process(*pid, server_root, conf_file)) {
      case process_kind::gone:
        QVX_DEBUG(httpd_log_target, "Process {} not found (already dead)", *pid);
        break;
      case process_kind::other:
        QVX_WARN(httpd_log_target, "Process {} is not the web server of {}; leaving it alone", *pid,
                 conf_file.string());
        break;
      case process_kind::ours:
        if (::kill(*pid, SIGTERM) == 0) {
          QVX_INFO(httpd_log_target, "Successfully sent SIGTERM to process {}", *pid);
        } else if (errno == ESRCH) {
          QVX_DEBUG(httpd_log_target, "Process {} not found (already dead)", *pid);
        } else {
          QVX_WARN(httpd_log_target, "Failed to kill process {}: {}", *pid, describe(last_error()));
        }
        break;
    }
  }
  std::error_code ec;
  fs::remove(pid_file, ec);
  if (ec) QVX_WARN(httpd_log_target, "Failed to remove PID file {}: {}", pid_file.string(), describe(ec));
}

asio::awaitable<result<void>> setup_httpd(httpd_package package, shared_config_ptr config,
                                          plugin_command_receiver& commands, progress_sender progress) {
  auto download_dir = cache_subdir("download");
  if (!download_dir) co_return std::move(download_dir.error());
  auto root = cache_subdir(package.folder);
  if (!root) co_return std::move(root.error());
  const fs::path marker = *root / install_marker_name;

  auto& lock = httpd_setup_lock();
  co_await lock.acquire();
  in_process_guard guard{&lock};
  // Another agent of the same user may be installing into the same cache.
  fs::path lock_path = root->parent_path() / "httpd-setup.lock";
  auto other_agents = co_await acquire_setup_lock(std::move(lock_path));
  if (!other_agents) co_return std::move(other_agents.error());

  std::error_code ec;
  if (fs::exists(marker, ec)) co_return result<void>{};

  fs::path archive = *download_dir / package.zip_name;
  std::string url = config->read([](const client_config& c) { return server_url_text(c); });
  url += "download/";
  url += package.zip_name;
  std::string downloading = l10n::localize_plain(l10n::key::downloading_webserver);
  download_options options;
  options.executable = true;
  auto downloaded =
      co_await download_file(url, archive, std::move(downloading), config, commands, progress, std::move(options));
  if (!downloaded)
    co_return std::move(downloaded.error()).context(l10n::localize_plain(l10n::key::error_downloading_webserver));

  std::string unpacking = l10n::localize_plain(l10n::key::unpacking_webserver);
  fs::path target = *root;
  // The archive holds the server below one top folder; a Break stops the unpacking
  // too, between pieces of one large file.
  auto unpacked = co_await unzip_file(archive, target, std::move(unpacking), progress, 1, &commands);
  if (!unpacked) {
    // The download keeps a file of the right size, so a damaged archive would be
    // unpacked again and fail at every start. Without it the next setup downloads
    // it afresh, which also repairs any other failed unpacking.
    std::error_code removed;
    fs::remove(archive, removed);
    if (removed)
      QVX_WARN(httpd_log_target, "Failed to remove the web server archive {}: {}", archive.string(), describe(removed));
    else
      QVX_WARN(httpd_log_target, "Removed the web server archive {}, which could not be unpacked; the next setup "
               "downloads it again", archive.string());
    co_return std::move(unpacked.error()).context(l10n::localize_plain(l10n::key::error_unpacking_webserver));
  }

  const fs::path httpd = *root / "bin" / "httpd";
  int rc = 0;
  do {
    rc = ::chmod(httpd.c_str(), 0755);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) co_return error(l10n::localize_plain(l10n::key::error_setting_permissions), last_error());

  if (auto written = write_text_file(marker, install_marker_text); !written)
    co_return std::move(written.error()).context(l10n::localize_plain(l10n::key::error_creating_marker));
  QVX_INFO(httpd_log_target, "Web server installed in {}", root->string());
  co_return result<void>{};
}

asio::awaitable<result<subprocess_handle>> start_httpd(httpd_package package, const proto::server_endpoint& endpoint,
                                                       std::string template_text, std::string name,
                                                       std::string publish_dir, progress_sender progress) {
  // The guid names files; the session admits only such guids, but a file name is
  // no place to trust that.
  const std::string guid = endpoint.guid;
  if (!is_guid_text(guid))
    co_return error(fmt::format("Refusing to start a web server for the endpoint guid {}", debug_str(guid)));
  if (auto ok = check_httpd_config_value("folder", publish_dir); !ok) co_return std::move(ok.error());

  auto root = cache_subdir(package.folder);
  if (!root) co_return std::move(root.error());
  auto instance = cache_subdir(name);
  if (!instance) co_return std::move(instance.error());
  const fs::path conf = *instance / (guid + ".conf");
  const fs::path pid_file = *instance / (guid + ".pid");
  fs::path lock_file = *instance / (guid + ".lock");
  const bool uses_lock_file = template_text.find("[[LOCK_FILE]]") != std::string::npos;
  const auto user = server_user_of(template_text);
  bool lock_file_in_instance = uses_lock_file;
  if (user && uses_lock_file) {
    if (auto dir = make_lock_dir(*user, *instance, guid)) {
      lock_file = *dir / (guid + ".lock");
      lock_file_in_instance = false;
    } else {
      QVX_WARN(httpd_log_target, "The lock database stays in {}: {}", instance->string(), dir.error().joined());
    }
  }

  std::error_code ec;
  if (fs::exists(pid_file, ec)) stop_stale_httpd(pid_file, *root, conf);

  auto port = co_await find_free_port();
  if (!port) co_return std::move(port.error()).context(l10n::localize_plain(l10n::key::error_finding_free_port));

  httpd_template_values values;
  values.publish_dir = publish_dir;
  values.server_root = root->string();
  values.port = std::to_string(*port);
  values.pid_file = pid_file.string();
  values.lock_file = lock_file.string();
  auto text = fill_httpd_template(template_text, values);
  if (!text) co_return std::move(text.error());
  if (auto written = write_text_file(conf, *text); !written)
    co_return std::move(written.error()).context(l10n::localize_plain(l10n::key::error_writing_httpd_conf));
  if (user)
    prepare_for_server_user(*user, lock_file_in_instance ? std::optional<fs::path>(lock_file) : std::nullopt,
                            uses_lock_file && !lock_file_in_instance ? std::optional<fs::path>(lock_file.parent_path())
                                                                      : std::nullopt,
                            publish_dir);

  environment_overlay env{{"LD_LIBRARY_PATH", (*root / "lib").string()}};
  std::vector<std::string> args{"-X", "-f", conf.string()};
  supervision_settings settings;
  // Removed when the server ends, and by whatever ends the agent first.
  auto at_exit = std::make_shared<removed_at_exit>(pid_file.string());
  settings.on_exit = [pid_file, at_exit] { remove_pid_file_of_ended_server(pid_file); };
  const auto ex = co_await asio::this_coro::executor;
  co_return spawn_subprocess(ex, (*root / "bin" / "httpd").string(), std::move(args), std::nullopt, std::move(env),
                             std::move(progress), *port, std::move(settings));
}

}  // namespace qvx::client
