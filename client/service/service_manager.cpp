#include "client/service/service_manager.hpp"

#include "client/l10n/l10n.hpp"
#include "client/process/capture.hpp"
#include "common/debug_format.hpp"
#include "common/fd_write.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace qvx::client {

const std::string_view service_unit_template =
    "[Unit]\n"
    "Description={DESCRIPTION}\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart={EXECUTABLE} {ARGS}\n"
    "Restart=on-failure\n"
    "RestartSec=5s\n"
    "\n"
    "# To run the service as another user, uncomment and adjust:\n"
    "# User={USER}\n"
    "# WorkingDirectory={WORKING_DIR}\n"
    "\n"
    "# Basic security hardening\n"
    "PrivateTmp=yes\n"
    "NoNewPrivileges=yes\n"
    "\n"
    "# Resource limits (optional)\n"
    "# MemoryLimit=512M\n"
    "# CPUQuota=50%\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "quorvex_client::service";
constexpr std::string_view base_target = "quorvex_client::base";

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// One word of an ExecStart line. Inside double quotes systemd still expands
// specifiers ("%h") everywhere and variables ("$HOME") in the arguments (not in
// the command), so those are doubled; a quote or a backslash is escaped C-style.
// The command is always quoted.
std::string exec_word(std::string_view text, bool is_command) {
  bool plain = !is_command && !text.empty();
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '%': escaped += "%%"; break;
      case '$': escaped += is_command ? "$" : "$$"; break;
      case '\\': escaped += "\\\\"; plain = false; break;
      case '"': escaped += "\\\""; plain = false; break;
      case '\'': case ' ': case ';': escaped += c; plain = false; break;
      default: escaped += c;
    }
  }
  return plain ? escaped : "\"" + escaped + "\"";
}

const char* env_value(const service_host& host, const char* name) {
  return host.getenv ? host.getenv(name) : std::getenv(name);
}

bool has_token(const client_config& c) { return c.token && !c.token->empty(); }

// A user name as sudo sets it never holds a path separator; anything else would
// send the lookup outside the home directories.
bool plausible_user_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// systemctl's own words, on one line.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : trimmed(text)) {
    const bool space = c == '\n' || c == '\r' || c == '\t';
    if (!space) out.push_back(c);
    else if (!out.empty() && out.back() != ' ') out.push_back(' ');
  }
  return out;
}

// A failure of systemctl: the command shows only the outermost message, and
// "Failed to reload systemd" alone would not tell the user why.
error systemctl_failure(std::string_view context, std::string why, boost::system::error_code code = {}) {
  std::string message = fmt::format("{}: {}", context, why);
  return code ? error(std::move(message), code) : error(std::move(message));
}

// Runs systemctl. A program that cannot be started, or that ends in failure
// unless `any_status`, is an error "<context>: <reason>".
result<captured_run> systemctl(const service_host& host, std::vector<std::string> args, std::string_view context,
                               bool any_status = false) {
  spawn_request req;
  req.program = host.systemctl;
  req.args = std::move(args);
  QVX_DEBUG(log_target, "Running {} {}", host.systemctl, fmt::join(req.args, " "));
  auto run = run_captured(req);
  if (!run) {
    std::string why = fmt::format("{}: {}", host.systemctl, run.error().joined());
    return systemctl_failure(context, std::move(why), run.error().code());
  }
  if (!any_status && !run->status.success()) {
    std::string why = one_line(utf8_lossy(run->err));
    if (why.empty())
      why = run->status.code >= 0 ? fmt::format("{} exited with status {}", host.systemctl, run->status.code)
                                  : fmt::format("{} was killed by signal {}", host.systemctl, run->status.signal);
    return systemctl_failure(context, std::move(why));
  }
  return run;
}

result<void> systemctl_action(const service_host& host, std::string_view verb, std::string_view name,
                              std::string_view context) {
  auto run = systemctl(host, {std::string(verb), std::string(name)}, context);
  if (!run) return run.error();
  return {};
}

// Two names of one file (a symbolic link, "..", a hard link) are one file: copying
// it onto itself would truncate it.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  const auto ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

result<fs::path> current_executable(const service_host& host) {
  if (host.executable) return result<fs::path>(boost::system::in_place_value, *host.executable);
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return error("Failed to get current executable path", ec);
  return result<fs::path>(boost::system::in_place_value, std::move(p));
}

result<std::string> line(l10n::message_key k) {
  return result<std::string>(boost::system::in_place_value, l10n::localize_plain(k));
}

}  // namespace

std::string debug_service_config(const service_config& c) {
  std::string args = "[";
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (i) args += ", ";
    args += debug_str(c.args[i]);
  }
  args += "]";
  return fmt::format(
      "ServiceConfig {{ name: {}, display_name: {}, description: {}, executable_path: {}, args: {}, "
      "config_path: {} }}",
      debug_str(c.name), debug_str(c.display_name), debug_str(c.description),
      debug_str(path_text(c.executable_path)), args, debug_str(path_text(c.config_path)));
}

result<std::string> service_unit_text(const service_config& c) {
  const std::string& raw = c.executable_path.native();
  // systemd refuses an executable whose name holds a quote or a backslash
  // ("Executable name contains special characters"), however it is quoted, and
  // reads a unit only as UTF-8: a unit naming such a path would never start.
  if (!valid_utf8(raw) || has_control(raw) || raw.find_first_of("'\"\\") != std::string::npos)
    return error(fmt::format(
        "The executable path {} cannot be written into a service unit: systemd refuses quotes, backslashes, "
        "control characters and invalid UTF-8 in it; move the executable to another folder",
        debug_str(path_text(c.executable_path))));
  const std::string exe = raw;
  std::string args;
  for (const auto& a : c.args) {
    if (has_control(a))
      return error(fmt::format("The argument {} cannot be written into a service unit", debug_str(a)));
    if (!args.empty()) args += ' ';
    args += exec_word(a, false);
  }
  std::string text(service_unit_template);
  replace_all(text, "{DESCRIPTION}", c.description);
  replace_all(text, "{EXECUTABLE}", exec_word(exe, true));
  replace_all(text, "{ARGS}", args);
  return result<std::string>(boost::system::in_place_value, std::move(text));
}

result<fs::path> service_source_config(const std::optional<std::string>& install_conf, const shared_config& running,
                                       const service_host& host) {
  auto [candidate, token] = running.read([&](const client_config& c) {
    return std::pair{install_conf ? fs::path(*install_conf) : c.config_path, has_token(c)};
  });
  fs::path source = candidate;
  // A file named with `install --conf` is what the user chose, so only the
  // running configuration's own file gives way to the sudo user's.
  if (install_conf) {
    QVX_DEBUG(log_target, "Service config given: {}", path_text(candidate));
  } else if (token) {
    QVX_DEBUG(base_target, "Service config has token: {}", path_text(candidate));
  } else {
    bool found = false;
    const char* sudo_user = env_value(host, "SUDO_USER");
    if (sudo_user != nullptr && plausible_user_name(sudo_user)) {
      QVX_DEBUG(log_target, "Detected SUDO_USER: {}", sudo_user);
      const fs::path c = host.home_base / sudo_user / ".config/quorvex/client.toml";
      QVX_DEBUG(log_target, "Check for sudo user config location: {}", path_text(c));
      std::error_code ec;
      if (fs::exists(c, ec)) {
        QVX_DEBUG(log_target, "Found config at sudo user's location: {}", path_text(c));
        source = c;
        found = true;
      }
    }
    if (!found) QVX_DEBUG(log_target, "No SUDO_USER detected or config file does not exist");
  }
  std::error_code ec;
  if (source.empty() || !fs::exists(source, ec))
    return error(l10n::localize(l10n::key::error_config_not_found, {{"path", path_text(source)}}));
  return result<fs::path>(boost::system::in_place_value, std::move(source));
}

result<void> install_service(const service_config& c, const service_host& host) {
  // A unit that cannot be written is refused before anything on the machine
  // changes, with the reason as the message the command shows.
  auto unit = service_unit_text(c);
  if (!unit) return unit.error();
  const fs::path& root = host.root_config_path;
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  if (ec) return error("Failed to create " + path_text(root.parent_path()), ec);
  if (!same_file(c.config_path, root)) {
    auto text = read_whole_file(c.config_path);
    if (!text) return std::move(text.error()).context("Failed to read " + path_text(c.config_path));
    // The file holds the account's token: it replaces root's whole or not at
    // all, readable by its owner only.
    auto copied = replace_file(root, *text);
    if (!copied) return std::move(copied.error()).context("Failed to copy the config to " + path_text(root));
    QVX_DEBUG(log_target, "Copied config from {} to {}", path_text(c.config_path), path_text(root));
  }
  const fs::path unit_path = host.unit_file_path(c);
  auto written = replace_file(unit_path, *unit);
  if (!written) return std::move(written.error()).context("Failed to write systemd service file");
  fs::permissions(unit_path, fs::perms(0644), ec);
  if (ec) return error("Failed to write systemd service file", ec);
  auto reloaded = systemctl(host, {"daemon-reload"}, "Failed to reload systemd");
  if (!reloaded) return reloaded.error();
  return systemctl_action(host, "enable", c.name, "Failed to enable service");
}

result<void> uninstall_service(const service_config& c, const service_host& host) {
  // Stopping a service that is not running, or not loaded, fails; neither keeps
  // it from being removed.
  if (auto stopped = stop_service(c.name, host); !stopped)
    QVX_DEBUG(log_target, "Ignoring: {}", stopped.error().joined());
  auto disabled = systemctl_action(host, "disable", c.name, "Failed to disable service");
  if (!disabled) return disabled;
  const fs::path unit_path = host.unit_file_path(c);
  std::error_code ec;
  if (fs::exists(unit_path, ec)) {
    fs::remove(unit_path, ec);
    if (ec) return error("Failed to remove service file", ec);
  }
  auto reloaded = systemctl(host, {"daemon-reload"}, "Failed to reload systemd");
  if (!reloaded) return reloaded.error();
  return {};
}

result<void> start_service(std::string_view name, const service_host& host) {
  return systemctl_action(host, "start", name, "Failed to start service");
}

result<void> stop_service(std::string_view name, const service_host& host) {
  return systemctl_action(host, "stop", name, "Failed to stop service");
}

result<service_status> query_service_status(const service_config& c, const service_host& host) {
  std::error_code ec;
  if (!fs::exists(host.unit_file_path(c), ec)) return service_status::not_installed;
  // is-active ends in failure for every state but "active": its answer is the
  // word on stdout. Without a word it could not answer at all.
  auto run = systemctl(host, {"is-active", c.name}, "Failed to check service status", true);
  if (!run) return run.error();
  const std::string word = trimmed(utf8_lossy(run->out));
  if (word.empty() && !run->status.success()) {
    std::string why = one_line(utf8_lossy(run->err));
    if (why.empty()) why = fmt::format("{} exited with status {}", host.systemctl, run->status.code);
    return systemctl_failure("Failed to check service status", std::move(why));
  }
  if (word == "active") return service_status::running;
  if (word == "inactive") return service_status::stopped;
  return service_status::unknown;
}

result<std::string> run_service_action(const service_action& action, const shared_config& running,
                                       const service_host& host) {
  const std::optional<std::string> install_conf =
      action.kind == service_kind::install ? action.conf : std::nullopt;
  auto source = service_source_config(install_conf, running, host);
  if (!source) return source.error();
  auto loaded = load_or_create(*source, true);
  if (!loaded)
    return std::move(loaded.error())
        .context(l10n::localize(l10n::key::error_config_load_failed, {{"path", path_text(*source)}}));
  if (!has_token(*loaded)) return error(l10n::localize_plain(l10n::key::error_config_token_missing));
  auto exe = current_executable(host);
  if (!exe) return exe.error();

  service_config c;
  c.executable_path = *exe;
  c.args = {"--conf", host.root_config_path.string(), "run", "--run-as-service"};
  c.config_path = *source;
  QVX_DEBUG(log_target, "Service configuration: {}", debug_service_config(c));

  switch (action.kind) {
    case service_kind::install: {
      auto r = install_service(c, host);
      if (!r) return r.error();
      return line(l10n::key::service_installed);
    }
    case service_kind::uninstall: {
      auto r = uninstall_service(c, host);
      if (!r) return r.error();
      return line(l10n::key::service_uninstalled);
    }
    case service_kind::start: {
      auto r = start_service(c.name, host);
      if (!r) return r.error();
      return line(l10n::key::service_started);
    }
    case service_kind::stop: {
      auto r = stop_service(c.name, host);
      if (!r) return r.error();
      return line(l10n::key::service_stopped_service);
    }
    case service_kind::status: break;
  }
  auto status = query_service_status(c, host);
  if (!status) return status.error();
  switch (*status) {
    case service_status::running: return line(l10n::key::service_running);
    case service_status::stopped: return line(l10n::key::service_stopped_status);
    case service_status::not_installed: return line(l10n::key::service_not_installed);
    case service_status::unknown: break;
  }
  return line(l10n::key::service_status_unknown);
}

result<void> run_service_command(const service_action& action, const shared_config& running) {
  auto line = run_service_action(action, running, service_host{});
  if (!line) return line.error();
  *line += '\n';
  write_all(STDOUT_FILENO, *line);
  return {};
}

}  // namespace qvx::client
