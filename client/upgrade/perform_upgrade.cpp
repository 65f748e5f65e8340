#include "client/upgrade/upgrade.hpp"

#include "client/blocking.hpp"
#include "client/download/cache_dir.hpp"
#include "client/download/download.hpp"
#include "client/download/unzip.hpp"
#include "client/l10n/l10n.hpp"
#include "client/process/subprocess.hpp"
#include "client/upgrade/update_script.hpp"
#include "common/async/task.hpp"
#include "common/debug_format.hpp"
#include "common/fd_write.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/url.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace qvx::client {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr auto target = upgrade_log_target;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool executable_file_on(std::string_view dir, std::string_view name) {
  if (dir.empty()) dir = ".";
  const std::string path = std::string(dir) + "/" + std::string(name);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool on_path(const char* path_env, std::string_view name) {
  if (!path_env) return false;
  std::string_view rest = path_env;
  for (;;) {
    const auto colon = rest.find(':');
    if (executable_file_on(rest.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Passes the session's commands on to the unpacking and notes whether one of them
// broke it off: the archiver then leaves a partial executable that must not be
// handed over, although the run itself ends as a success.
asio::awaitable<void> relay_commands(command_receiver* from, plugin_command_sender to,
                                     std::shared_ptr<std::atomic<bool>> broken) {
  for (;;) {
    auto m = co_await from->recv();
    if (!m) {
      broken->store(true);
      co_return;  // dropping `to` closes the unpacking's queue
    }
    const bool stops = m->is<proto::break_>() || m->is<proto::stop>();
    if (stops) broken->store(true);
    proto::message passed = std::move(*m);
    const auto status = co_await to.send(std::move(passed));
    if (stops || status != async::send_status::sent) co_return;
  }
}

asio::awaitable<result<void>> unpack_tar_gz(fs::path package, fs::path dir, command_receiver& commands,
                                            event_sender events) {
  auto [inner_tx, inner_rx] = async::make_bounded_channel<proto::message>(plugin_command_queue_capacity);
  auto broken = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  auto relay_body = relay_commands(&commands, std::move(inner_tx), broken);
  auto relay = async::task::spawn(ex, std::move(relay_body));
  std::string program = "tar";
  std::vector<std::string> args{"-xzf", package.string()};
  // Only the archiver's working directory is set: the agent's own stays as it is.
  std::optional<fs::path> working_dir = std::move(dir);
  std::optional<command_progress> progress = command_progress{"Unpacking update", std::move(events), 1};
  environment_overlay env;
  supervision_settings settings;
  auto ran = co_await run_subprocess(std::move(program), std::move(args), std::move(working_dir),
                                     std::move(progress), std::move(env), inner_rx, std::move(settings));
  relay.cancel();
  co_await relay.wait();
  if (!ran) co_return ran;
  if (broken->load()) co_return error("Unpacking cancelled");
  co_return result<void>{};
}

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// The time the new executable gets to answer "--version".
constexpr std::chrono::seconds version_answer_limit{10};
// A hand-over's folder is used by its script for seconds; one this old is done.
constexpr auto handover_folder_age = std::chrono::hours(1);
// Logs of earlier hand-overs kept for whoever looks into a failed one.
constexpr std::size_t kept_logs = 10;

// Reads what is ready on `fd` into `sink` (up to `cap` bytes kept); false at its end.
bool read_some(int fd, std::string& sink, std::size_t cap) {
  char buf[4096];
  const ssize_t got = ::read(fd, buf, sizeof buf);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  const std::size_t room = cap > sink.size() ? cap - sink.size() : 0;
  sink.append(buf, std::min(room, static_cast<std::size_t>(got)));
  return true;
}

std::string first_line(std::string_view text) {
  const auto end = text.find_first_of("\r\n");
  return std::string(text.substr(0, end));
}

}  // namespace

result<void> check_replaceable(const fs::path& exe) {
  const fs::path dir = exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
  const auto refuse = [&](std::string why) {
    return error(fmt::format("Cannot replace the executable {}: {}", exe.string(), why));
  };
  // The effective identity decides, as it will for the script this process starts.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int e = errno;
    return refuse(fmt::format("no permission to write to {} ({})", dir.string(), describe(errno_code(e))));
  }
  struct stat dir_st {};
  struct stat exe_st {};
  if (::stat(dir.c_str(), &dir_st) != 0) return refuse(describe(errno_code(errno)));
  if (::lstat(exe.c_str(), &exe_st) != 0) {
    // Gone (replaced or removed under us): the script simply puts the new one there.
    if (errno == ENOENT) return {};
    return refuse(describe(errno_code(errno)));
  }
  if (S_ISDIR(exe_st.st_mode)) return refuse("it is a directory");
  // In a sticky folder (/tmp) only the owner of the file or of the folder may
  // rename over the file.
  const uid_t me = ::geteuid();
  if ((dir_st.st_mode & S_ISVTX) != 0 && me != 0 && me != dir_st.st_uid && me != exe_st.st_uid)
    return refuse(fmt::format("{} lets only the owner of a file replace it", dir.string()));
  return {};
}

result<void> verify_executable(const fs::path& exe, std::chrono::milliseconds limit) {
  const auto refuse = [&](std::string why) {
    return error(fmt::format("The downloaded executable does not run: {} --version {}", exe.string(), why));
  };
  spawn_request req;
  req.program = exe.string();
  req.args = {"--version"};
  auto started = child::start(req);
  if (!started) return refuse("cannot be started: " + started.error().joined());
  child proc = std::move(*started);
  int fds[2] = {proc.take_stdout(), proc.take_stderr()};
  std::string out, err;
  std::string* sinks[2] = {&out, &err};
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Its end and both pipes' ends, all within the limit: a program that hangs, or
  // leaves something behind that holds its pipes, does not stall the session.
  while (fds[0] >= 0 || fds[1] >= 0 || !ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[3] = {};
    nfds_t n = 0;
    int which[3] = {};
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = pollfd{fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (!ended) {
      p[n] = pollfd{proc.pidfd(), POLLIN, 0};
      which[n++] = 2;
    }
    if (::poll(p, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      const int i = which[k];
      if (i == 2) {
        ended = true;
      } else if (!read_some(fds[i], *sinks[i], 4096)) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  const bool answered = ended && fds[0] < 0 && fds[1] < 0;
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  // Unreaped, the program keeps its process group ours: whatever it left behind
  // goes with it.
  proc.signal(SIGKILL);
  std::optional<exit_status> status;
  if (answered) {
    auto reaped = proc.try_reap();
    if (reaped && *reaped) status = **reaped;
  }
  if (!status) return refuse(fmt::format("gave no answer within {} s", limit.count() / 1000.0));
  if (status->code == -1) return refuse(fmt::format("was killed by signal {}", status->signal));
  if (status->code != 0) {
    const std::string said = first_line(err);
    return refuse(said.empty() ? fmt::format("exited with code {}", status->code)
                               : fmt::format("exited with code {} ({})", status->code, debug_str(said)));
  }
  const std::string answer = first_line(out);
  if (!answer.starts_with("quorvex-client ")) return refuse(fmt::format("answered {}", debug_str(answer)));
  QVX_DEBUG(target, "The new executable answers: {}", debug_str(answer));
  return {};
}

result<fs::path> make_handover_folder(const fs::path& updates) {
  // Earlier hand-overs: each of them used its folder for seconds only, and an old
  // layout left its files directly in `updates`. Two agents may share the cache,
  // so a recent entry may be another agent's hand-over under way.
  std::error_code ec;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::pair<std::chrono::system_clock::time_point, fs::path>> logs;
  for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto when = std::chrono::system_clock::from_time_t(st.st_mtime);
    const std::string name = it->path().filename().string();
    if (name.starts_with("quorvex_update_") && name.ends_with(".log")) {
      logs.emplace_back(when, it->path());
      continue;
    }
    std::error_code ignored;
    if (now - when > handover_folder_age) fs::remove_all(it->path(), ignored);
  }
  if (logs.size() > kept_logs) {
    std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = kept_logs; i < logs.size(); ++i) {
      std::error_code e;
      fs::remove(logs[i].second, e);
    }
  }
  const std::string base = upgrade_run_suffix();
  for (int n = 0; n < 100; ++n) {
    const fs::path folder = updates / (n == 0 ? base : fmt::format("{}_{}", base, n));
    if (::mkdir(folder.c_str(), 0700) == 0) return result<fs::path>(boost::system::in_place_value, folder);
    if (errno != EEXIST)
      return error(folder.string(), errno_code(errno)).context("Failed to create updates cache directory");
  }
  return error("No free name for the folder of the update").context("Failed to create updates cache directory");
}

std::string download_base(std::string_view server_url_text, std::string_view channel) {
  return fmt::format("{}download/{}/", server_url_text, channel);
}

std::vector<os_downloads> download_table(std::string_view base, std::string_view version,
                                         std::string_view channel) {
  auto cli = [&](std::string_view arch) {
    return fmt::format("{}qvx-{}-{}-linux-{}.tar.gz", base, version, channel, arch);
  };
  std::vector<std::pair<std::string, platform_downloads>> linux_rows;
  for (std::string_view arch : {"arm", "armv5te", "aarch64", "mips", "mipsel", "i686"})
    linux_rows.emplace_back(std::string(arch), platform_downloads{std::nullopt, cli(arch), std::nullopt, std::nullopt});
  linux_rows.emplace_back(
      "x86_64", platform_downloads{std::nullopt, cli("x86_64"),
                                   fmt::format("{}quorvex-{}-{}-linux-x86_64.rpm", base, version, channel),
                                   fmt::format("{}quorvex-{}-{}-linux-x86_64.deb", base, version, channel)});
  return {
      {"macOS", {}},
      {"Windows", {}},
      {"Linux", std::move(linux_rows)},
      {"Android", {}},
  };
}

result<std::string> package_url(const std::vector<os_downloads>& table, std::string_view os, std::string_view arch,
                                package_type type) {
  const os_downloads* entry = nullptr;
  for (const auto& e : table) {
    if (lower(e.name) == os) {
      entry = &e;
      break;
    }
  }
  if (!entry) return error(fmt::format("Unsupported OS: {}", os)).context("Failed to get OS downloads");
  const platform_downloads* row = nullptr;
  for (const auto& [name, downloads] : entry->architectures) {
    if (name == arch) {
      row = &downloads;
      break;
    }
  }
  if (!row) return error(fmt::format("Unsupported architecture {} for OS {}", arch, os));
  const std::optional<std::string>* chosen = nullptr;
  std::string_view label;
  switch (type) {
    case package_type::gui: chosen = &row->gui; label = "GUI"; break;
    case package_type::cli: chosen = &row->cli; label = "CLI"; break;
    case package_type::rpm: chosen = &row->rpm; label = "RPM"; break;
    case package_type::deb: chosen = &row->deb; label = "DEB"; break;
  }
  if (!chosen || !*chosen) return error(fmt::format("{} download not available for this platform", label));
  return result<std::string>(boost::system::in_place_value, **chosen);
}

std::string_view running_os() noexcept { return "linux"; }

std::string_view running_arch() noexcept {
  std::string_view platform = platform_name();
  constexpr std::string_view prefix = "linux-";
  if (platform.substr(0, prefix.size()) == prefix) platform.remove_prefix(prefix.size());
  return platform;
}

std::string package_extension(std::string_view url) {
  // The last path segment, without a query or fragment.
  std::string_view path = url;
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return ".tar.gz";
  const std::string ext = "." + std::string(name.substr(dot + 1));
  return ext == ".gz" ? ".tar.gz" : ext;
}

result<void> check_version_text(std::string_view version) {
  bool ok = !version.empty() && version != "." && version != "..";
  for (char c : version) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) ok = false;
  }
  if (ok) return {};
  return error(fmt::format("Refusing to upgrade to version {}: a version holds only letters, digits, '.', '_' and '-'",
                           debug_str(version)));
}

package_type choose_package_type(bool gui, const char* path_env) {
  if (!gui) return package_type::cli;
  if (on_path(path_env, "dpkg")) return package_type::deb;
  if (on_path(path_env, "rpm")) return package_type::rpm;
  return package_type::cli;
}

namespace {

// Removes a hand-over's folder when it goes, unless told to keep it.
class folder_remover {
 public:
  explicit folder_remover(fs::path folder) : folder_(std::move(folder)) {}
  folder_remover(const folder_remover&) = delete;
  folder_remover& operator=(const folder_remover&) = delete;
  ~folder_remover() {
    if (folder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  void keep() noexcept { folder_.clear(); }

 private:
  fs::path folder_;
};

asio::awaitable<result<void>> upgrade_steps(std::string version, shared_config_ptr config, command_receiver& commands,
                                            const event_sender& events, bool gui) {
  // The version becomes part of a file name and of a URL: checked before anything.
  if (auto ok = check_version_text(version); !ok) co_return ok;

  auto invocation = current_invocation();
  if (!invocation) co_return std::move(invocation.error());
  const package_type type = choose_package_type(gui, std::getenv("PATH"));
  // The script will put the new executable where this one is; when it cannot,
  // nothing is downloaded, and the server learns why.
  if (type == package_type::cli) {
    if (auto ok = check_replaceable(invocation->executable); !ok) co_return ok;
  }

  // Each hand-over has a folder of its own: another agent that shares the cache
  // can never rewrite what this one's script is about to install.
  auto updates_dir = cache_subdir("updates");
  if (!updates_dir) co_return std::move(updates_dir.error());
  auto folder = make_handover_folder(*updates_dir);
  if (!folder) co_return std::move(folder.error());
  const fs::path updates = *folder;
  // A failed attempt leaves nothing behind; a successful one ends the process.
  folder_remover remove_on_failure{updates};

  const std::string server_text = config->read([](const client_config& c) { return server_url_text(c); });
  const auto table = download_table(download_base(server_text), version);
  auto url = package_url(table, running_os(), running_arch(), type);
  if (!url) co_return std::move(url.error());

  const fs::path package = updates / ("quorvex-" + version + package_extension(*url));
  std::string message = l10n::localize(l10n::key::downloading_update, {{"path", package.string()}});
  // An executable: verified HTTPS only, whatever the configuration's switch says.
  download_options options;
  options.executable = true;
  std::string url_text = *url;
  fs::path package_path = package;
  event_sender progress = events;
  auto downloaded = co_await download_file(std::move(url_text), std::move(package_path), std::move(message), config,
                                           commands, std::move(progress), std::move(options));
  if (!downloaded)
    co_return std::move(downloaded.error())
        .context(fmt::format("Failed to download update ({})", mask_url_secrets(*url).text));
  write_all(2, l10n::localize(l10n::key::update_downloaded, {{"path", package.string()}}) + "\n");

  script_values values;
  values.current_exe = invocation->executable;
  values.args = invocation->args;
  values.working_dir = invocation->working_dir;
  values.restart = invocation->restart;
  values.package_path = package;
  // The client script waits for this very process to end.
  values.agent_pid = static_cast<int>(::getpid());
  values.agent_start = process_start_time(values.agent_pid);

  std::string base;
  std::string_view tmpl;
  replacement_list replacements;
  bool is_service = false;
  if (type == package_type::cli) {
    const std::string name = package.filename().string();
    if (name.ends_with(".zip")) {
      fs::path zip_path = package;
      fs::path into = updates;
      std::string unpacking = "Unpacking update";
      event_sender progress = events;
      auto unzipped = co_await unzip_file(std::move(zip_path), std::move(into), std::move(unpacking),
                                          std::move(progress), 0, &commands);
      if (!unzipped) co_return std::move(unzipped.error()).context("Failed to unpack zip update");
    } else if (name.ends_with(".tar.gz")) {
      fs::path tar_path = package;
      fs::path into = updates;
      event_sender progress = events;
      auto unpacked = co_await unpack_tar_gz(std::move(tar_path), std::move(into), commands, std::move(progress));
      if (!unpacked) co_return std::move(unpacked.error()).context("Failed to unpack tar.gz update");
    } else {
      co_return error("Unknown file format: " + package.string());
    }
    write_all(2, l10n::localize(l10n::key::update_unpacked, {{"path", updates.string()}}) + "\n");

    const fs::path new_exe = updates / "qvx";
    std::error_code ec;
    const auto st = fs::symlink_status(new_exe, ec);
    if (ec || !fs::is_regular_file(st))
      co_return error(fmt::format("The update holds no executable at {}", new_exe.string()));
    // Handed over, a new version that cannot run would leave the machine without
    // its agent; the script could only notice it after the old one is gone.
    auto check = [new_exe] { return verify_executable(new_exe, version_answer_limit); };
    auto runs = co_await run_blocking(std::move(check));
    if (!runs) co_return runs;

    is_service = runs_as_service(values.args);
    const std::string suffix = upgrade_run_suffix();
    // Beside the hand-over folders, where it outlives its own folder for a while.
    values.log_file = updates.parent_path() / ("quorvex_update_" + suffix + ".log");
    values.new_exe = new_exe;
    QVX_DEBUG(target, "Starting update process");
    QVX_DEBUG(target, "Current executable: {}", values.current_exe.string());
    QVX_DEBUG(target, "New executable: {}", values.new_exe.string());
    QVX_DEBUG(target, "Current args: {}", masked_args_debug(values.args));
    QVX_DEBUG(target, "Log file location: {}", values.log_file.string());
    QVX_DEBUG(target, "Is service: {}", is_service);
    base = "quorvex_update";
    tmpl = is_service ? update_script_service() : update_script_client();
    replacements = update_script_replacements(values);
  } else if (type == package_type::deb) {
    write_all(2, "Installing DEB package...\n");
    base = "quorvex_install_deb";
    tmpl = install_script_deb();
    replacements = install_script_replacements(values);
  } else if (type == package_type::rpm) {
    write_all(2, "Installing RPM package...\n");
    base = "quorvex_install_rpm";
    tmpl = install_script_rpm();
    replacements = install_script_replacements(values);
  } else {
    co_return error("GUI download not available for this platform");
  }

  auto launch = [updates, base = std::move(base), tmpl, replacements = std::move(replacements), is_service]() mutable {
    return launch_update_script(updates, base, tmpl, std::move(replacements), is_service);
  };
  auto launched = co_await run_blocking(std::move(launch));
  if (launched) remove_on_failure.keep();
  co_return launched;
}

}  // namespace

asio::awaitable<result<void>> perform_upgrade(std::string version, shared_config_ptr config,
                                              command_receiver& commands, const event_sender& events, bool gui) {
  std::string wanted = version;
  auto done = co_await upgrade_steps(std::move(wanted), std::move(config), commands, events, gui);
  // The server and the terminal get the outermost message only; the log keeps
  // the whole cause (it may quote the server: escaped).
  if (!done)
    QVX_ERROR(target, "Upgrade to version {} failed: {}", debug_str(version), debug_str(done.error().joined()));
  co_return done;
}

}  // namespace qvx::client
