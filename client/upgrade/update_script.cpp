/*
 * Fills embedded shell templates with escaped values, writes the result as an owner-only script in
 * a hand-over folder, and starts it either detached under nohup or through a systemd one-shot
 * unit, after which the agent exits. Two pieces of state are shared, each under its own mutex: the
 * recorded invocation that set_process_invocation stores and current_invocation completes from
 * /proc and the working directory, and the hand-over hooks that can replace how the script is
 * started, where units go, which systemctl runs and how the process ends. launch_update_script
 * returns only on failure or when an exit hook is installed.
 */
#include "client/upgrade/update_script.hpp"

#include "client/logging.hpp"
#include "client/process/child.hpp"
#include "client/process/stop_watcher.hpp"
#include "client/process/subprocess.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

std::string_view qvx_embedded_update_client_sh() noexcept;
std::string_view qvx_embedded_update_service_sh() noexcept;
std::string_view qvx_embedded_install_deb_sh() noexcept;
std::string_view qvx_embedded_install_rpm_sh() noexcept;
std::string_view qvx_embedded_upgrade_service() noexcept;

// Handed to posix_spawnp, so every started program inherits the agent's environment as it is at
// that moment.
extern char** environ;

namespace qvx::client {

namespace fs = std::filesystem;

std::string_view update_script_client() noexcept { return qvx_embedded_update_client_sh(); }
std::string_view update_script_service() noexcept { return qvx_embedded_update_service_sh(); }
std::string_view install_script_deb() noexcept { return qvx_embedded_install_deb_sh(); }
std::string_view install_script_rpm() noexcept { return qvx_embedded_install_rpm_sh(); }
std::string_view upgrade_unit_template() noexcept { return qvx_embedded_upgrade_service(); }

namespace {

constexpr auto target = upgrade_log_target;

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// Empty until set_process_invocation runs; current_invocation then finds the executable and
// working directory itself.
std::mutex invocation_mutex;
process_invocation recorded_invocation;  // guarded by invocation_mutex

std::mutex hooks_mutex;
handover_hooks installed_hooks;  // guarded by hooks_mutex

// A copy, so a launch works with one consistent set of hooks and does not hold the lock while it
// runs.
handover_hooks hooks() {
  std::lock_guard lock(hooks_mutex);
  return installed_hooks;
}

// A path that a unit file and `sh -c '...'` both take literally, without quoting.
bool plain_unit_path(std::string_view path) {
  // The empty path is refused.
  if (path.empty()) return false;
  for (char c : path) {
    // Spaces, quotes, '$', '%', '\\' and the like are all refused:
    // "/var/cache/x/updates/42_9/quorvex_update_42_9.sh" passes, while a path with one space in it
    // does not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return true;
}

result<void> write_file(const fs::path& path, std::string_view content, mode_t mode) {
  // O_NOFOLLOW makes open fail on a symlink rather than write through it; O_TRUNC drops older
  // content; `mode` applies only to a newly created file, and the umask still reduces it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return error(errno_code(errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A short write only advances `rest`, and the loop writes the remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return error(errno_code(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A close interrupted by a signal counts as done.
  if (::close(fd) != 0 && errno != EINTR) return error(errno_code(errno));
  return {};
}

// Declared ahead because it is defined in a later anonymous namespace block.
result<int> spawn_quiet(const std::vector<std::string>& argv, const fs::path& cwd, bool new_session);

// Runs `argv` to its end, its output thrown away; its exit code (-1 for a signal).
result<int> run_and_wait(const std::vector<std::string>& argv) {
  // No working directory change and no new session: the command stays in the agent's session while
  // the agent waits for it.
  auto pid = spawn_quiet(argv, {}, false);
  if (!pid) return pid.error();
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(*pid, &status, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return error(errno_code(errno));
    // Only a normal exit yields its code, for example 3 for `exit 3`; death by a signal gives -1.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QVX_DEBUG(target, "{} ended with exit code {}", command_line_text(argv.front(), {argv.begin() + 1, argv.end()}),
              code);
    return code;
  }
}

// _exit skips destructors and atexit handlers, so the logging shutdown and the stdio flush must
// come first.
[[noreturn]] void exit_after_handover() {
  // The servers we supervise sit in process groups of their own: nothing else
  // would stop them, and a new agent could not take their ports.
  stop_children_and_remove_files(exit_grace);
  shut_down_logging();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

// The pid and whole seconds since the epoch, joined by '_': pid 4242 at second 90 gives "4242_90".
// A clock before the epoch is clamped to 0, and two calls in the same second of one process return
// the same text.
std::string upgrade_run_suffix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  return fmt::format("{}_{}", ::getpid(), secs);
}

// The result belongs between double quotes: it escapes exactly the four characters that stay
// special there, so a$b"c becomes a\$b\"c, while a newline is kept as it is.
std::string shell_double_quote_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Each word is quoted on its own, so {"-P", "x y"} becomes "-P" "x y"; an empty list gives the
// empty string.
std::string shell_array_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    out += shell_double_quote_escape(w);
    out.push_back('"');
  }
  return out;
}

// At each '{' the first key in list order that matches there wins, and its value is not scanned
// again, so a value holding "{ARGS}" stays literal. Keys carry their closing brace, so "{ARGS}"
// cannot match the start of "{ARGS_TEXT}". A '{' that no key matches is copied, and scanning
// resumes right after it.
std::string fill_template(std::string_view tmpl, const replacement_list& replacements) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    const auto rest = tmpl.substr(open);
    const std::pair<std::string, std::string>* hit = nullptr;
    for (const auto& r : replacements) {
      if (!r.first.empty() && rest.substr(0, r.first.size()) == r.first) {
        hit = &r;
        break;
      }
    }
    if (hit) {
      out += hit->second;
      i = open + hit->first.size();
    } else {
      out.push_back('{');
      i = open + 1;
    }
  }
  return out;
}

// The upgrade command itself is not restarted afterwards; the executable and working directory
// stay empty for current_invocation to fill in.
process_invocation invocation_of(std::vector<std::string> args, bool is_upgrade_command) {
  process_invocation out;
  out.args = std::move(args);
  out.restart = !is_upgrade_command;
  return out;
}

void set_process_invocation(process_invocation invocation) {
  std::lock_guard lock(invocation_mutex);
  recorded_invocation = std::move(invocation);
}

result<process_invocation> current_invocation() {
  process_invocation out;
  {
    std::lock_guard lock(invocation_mutex);
    out = recorded_invocation;
  }
  if (out.executable.empty()) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return error("Failed to get current executable path", ec);
    // An executable replaced under the running agent shows with this suffix; the
    // place to put the new version is still its old path.
    constexpr std::string_view deleted = " (deleted)";
    std::string text = exe.string();
    // "/opt/qvx (deleted)" becomes "/opt/qvx"; the strict size check keeps a name that is nothing
    // but the suffix unchanged.
    if (text.size() > deleted.size() && text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    out.executable = text;
  }
  if (out.working_dir.empty()) {
    std::error_code ec;
    out.working_dir = fs::current_path(ec);
    if (ec) {
      // A folder removed under the agent (a temporary build folder, an unmounted
      // share) must not keep it from upgrading; what is left of it is "/".
      QVX_WARN(target, "The working directory cannot be read ({}); the new version will start in /", ec.message());
      out.working_dir = "/";
    }
  }
  return out;
}

// Gives the start time field as text, or an empty string when the file or any of its fields cannot
// be read.
std::string process_start_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return {};
  // The command name in parentheses may hold anything, spaces and parentheses
  // included: the fields are counted from the last ')'. The state is field 3, the
  // start time field 22.
  const auto close = stat.rfind(')');
  // Counting from the last ')' keeps a command name such as "a) b" from shifting the fields.
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After the ')' the first word is field 3, so the twentieth word read, which is field 22, is the
  // one left in `field`.
  for (int n = 3; n <= 22; ++n)
    if (!(fields >> field)) return {};
  return field;
}

// Only the exact word counts: "--run-as-service=1" is not seen as a service run.
bool runs_as_service(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--run-as-service") return true;
  return false;
}

// {ARGS} and {SERVICE_ARGS} receive the same quoted words; only {ARGS_TEXT} is masked, being meant
// for display.
replacement_list update_script_replacements(const script_values& v) {
  return {
      {"{LOG_FILE}", shell_double_quote_escape(v.log_file.string())},
      {"{NEW_EXE}", shell_double_quote_escape(v.new_exe.string())},
      {"{CURRENT_EXE}", shell_double_quote_escape(v.current_exe.string())},
      {"{ARGS}", shell_array_words(v.args)},
      {"{SERVICE_ARGS}", shell_array_words(v.args)},
      {"{ARGS_TEXT}", shell_double_quote_escape(masked_args_text(v.args))},
      {"{WORKING_DIR}", shell_double_quote_escape(v.working_dir.string())},
      {"{RESTART}", v.restart ? "1" : "0"},
      {"{AGENT_PID}", std::to_string(v.agent_pid)},
      {"{AGENT_START}", shell_double_quote_escape(v.agent_start)},
      {"{AGENT_EXIT_WAIT}", std::to_string(v.exit_wait.count())},
  };
}

replacement_list install_script_replacements(const script_values& v) {
  return {
      {"{PACKAGE_PATH}", shell_double_quote_escape(v.package_path.string())},
      {"{CURRENT_EXE}", shell_double_quote_escape(v.current_exe.string())},
      {"{CURRENT_ARGS}", shell_array_words(v.args)},
      {"{WORKING_DIR}", shell_double_quote_escape(v.working_dir.string())},
      {"{RESTART}", v.restart ? "1" : "0"},
  };
}

namespace {

// "-P" "s3" becomes "-P" "MASKED", "-Ps3" becomes "-PMASKED" and "--password=s3" becomes
// "--password=MASKED"; a trailing "-P" with nothing after it is kept as it is.
std::vector<std::string> masked_args(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  bool next_is_password = false;
  for (const auto& a : args) {
    if (next_is_password) {
      shown.emplace_back("MASKED");
      next_is_password = false;
    } else if (a == "-P" || a == "--password") {
      shown.push_back(a);
      next_is_password = true;
    } else if (a.starts_with("--password=")) {
      shown.emplace_back("--password=MASKED");
    } else if (a.size() > 2 && a.starts_with("-P")) {
      shown.emplace_back("-PMASKED");
    } else {
      shown.push_back(a);
    }
  }
  return shown;
}

}  // namespace

std::string masked_args_debug(const std::vector<std::string>& args) { return debug_list(masked_args(args)); }

// Joined by spaces without any quoting: for reading, not for a shell.
std::string masked_args_text(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : masked_args(args)) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

void set_handover_hooks(handover_hooks h) {
  std::lock_guard lock(hooks_mutex);
  installed_hooks = std::move(h);
}

// Empty start and exit hooks send launch_update_script back to a real detached spawn and a real
// process exit.
void reset_handover_hooks() { set_handover_hooks(handover_hooks{}); }

namespace {

// Standard streams go to /dev/null and every descriptor above 2 is closed; all signals return to
// their default action with none blocked, so an ignored or blocked signal of the agent does not
// carry over.
result<int> spawn_quiet(const std::vector<std::string>& argv, const fs::path& cwd, bool new_session) {
  if (argv.empty()) return error("Nothing to start");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of ours leaks into a program that outlives us: sockets, the log file.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  // Its own session: a Ctrl-C or a hang-up meant for the agent's terminal does not
  // reach the script that replaces the agent.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr, flags);

  // posix_spawnp takes non-const char*, so the words are copied into strings the call may point
  // into.
  std::vector<std::string> text(argv);
  std::vector<char*> args;
  for (auto& a : text) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the first word, which is how "nohup" is found.
  const int rc = ::posix_spawnp(&pid, text.front().c_str(), &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn reports failure by its return value, not through errno.
  if (rc != 0) return error(errno_code(rc));
  return static_cast<int>(pid);
}

}  // namespace

// The pid is returned without being waited for: the program is meant to outlive the agent.
result<int> spawn_detached(const std::vector<std::string>& argv, const fs::path& cwd) {
  return spawn_quiet(argv, cwd, true);
}

result<void> launch_update_script(const fs::path& folder, std::string_view base, std::string_view tmpl,
                                  replacement_list replacements, bool is_service) {
  const handover_hooks h = hooks();
  // Without a start hook the script is spawned detached and its pid is dropped.
  auto start = h.start ? h.start : [](const std::vector<std::string>& argv, const fs::path& cwd) -> result<void> {
    auto pid = spawn_detached(argv, cwd);
    if (!pid) return pid.error();
    return {};
  };

  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return error(folder.string(), ec).context("Failed to create updates cache directory");
  }
  const std::string suffix = upgrade_run_suffix();
  const fs::path script = folder / (std::string(base) + "_" + suffix + ".sh");
  QVX_DEBUG(target, "Creating script: {}", script.string());

  const std::string content = fill_template(tmpl, replacements);
  // Owner only: the arguments inside may hold a publication's password.
  if (auto w = write_file(script, content, 0700); !w) return std::move(w.error()).context("Failed to create script");
  QVX_DEBUG(target, "Script created at: {}", script.string());
  // Repeated after the write because the open's mode is cut by the umask and is ignored when the
  // file already existed.
  for (;;) {
    if (::chmod(script.c_str(), 0700) == 0) break;
    if (errno != EINTR) return error(errno_code(errno));
  }

  // The unit name stays empty unless a systemd service is scheduled below.
  handover done{script, {}};
  if (is_service) {
    const std::string unit = "quorvex-upgrade-" + suffix + ".service";
    const fs::path unit_path = h.unit_dir / unit;
    QVX_DEBUG(target, "Creating systemd one-shot service: {}", unit);
    // The unit names the script without quotes, in ExecStart and inside sh -c.
    if (!plain_unit_path(script.string()))
      return error(fmt::format("The script path cannot be written into a unit: {}", script.string()))
          .context("Failed to create systemd one-shot service");
    // The script path goes in unescaped, which is why plain_unit_path has already checked it.
    const std::string unit_text =
        fill_template(upgrade_unit_template(), {{"{TIMESTAMP}", suffix}, {"{SCRIPT_PATH}", script.string()}});
    if (auto w = write_file(unit_path, unit_text, 0644); !w)
      return std::move(w.error()).context("Failed to create systemd one-shot service");
    if (auto r = run_and_wait({h.systemctl, "daemon-reload"}); !r)
      return std::move(r.error()).context("Failed to reload systemd");
    // Only queued, not waited for (the unit stops this very service), but queued for
    // sure before the agent exits: the service manager stops whatever the agent
    // leaves running in its service, a systemctl still on its way included.
    auto started = run_and_wait({h.systemctl, "start", "--no-block", unit});
    // A nonzero exit of systemctl fails just as a failed start does, and either one removes the
    // unit file that was written.
    if (!started || *started != 0) {
      std::error_code ignored;
      fs::remove(unit_path, ignored);
      error e = started ? error(fmt::format("{} start exited with code {}", h.systemctl, *started))
                        : std::move(started.error());
      return std::move(e).context("Failed to start upgrade service");
    }
    QVX_INFO(target, "Upgrade scheduled via systemd one-shot service: {}", unit);
    done.unit = unit;
  } else {
    QVX_DEBUG(target, "Executing script with nohup: {}", script.string());
    // The script runs in its own folder, in a new session, under nohup.
    if (auto r = start({"nohup", "/bin/bash", script.string()}, folder); !r)
      return std::move(r.error()).context("Failed to spawn script with nohup");
    QVX_INFO(target, "Script spawned with nohup");
  }
  QVX_INFO(target, "Script execution initiated, exiting current process");
  // With an exit hook the hand-over is reported to it and the process keeps running.
  if (h.exit) {
    h.exit(done);
    return {};
  }
  exit_after_handover();
}

}  // namespace qvx::client
