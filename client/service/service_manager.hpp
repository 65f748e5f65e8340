#pragma once
// `qvx service ...`: installs the agent as the machine's systemd service and
// manages it. The service always runs `run --run-as-service` with root's own
// configuration file; installing copies the chosen configuration there.

#include "client/cli.hpp"
#include "client/config.hpp"
#include "common/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

enum class service_status { running = 0, stopped = 1, not_installed = 2, unknown = 3 };

struct service_config {
  std::string name = "quorvex";  // the unit's name and systemctl's argument
  std::string display_name = "Quorvex Client";
  std::string description = "Quorvex Client Service";
  std::filesystem::path executable_path;
  std::vector<std::string> args;  // --conf <root config> run --run-as-service
  std::filesystem::path config_path;  // the configuration the service is made from
};

// "ServiceConfig { name: \"quorvex\", ..., config_path: \"...\" }"
std::string debug_service_config(const service_config& c);

// Where the service manager meets the machine. The defaults are the real places;
// tests point them into a temporary directory and at a stand-in systemctl.
struct service_host {
  std::filesystem::path unit_dir = "/etc/systemd/system";
  std::filesystem::path root_config_path = "/root/.config/quorvex/client.toml";
  std::string systemctl = "systemctl";
  std::filesystem::path home_base = "/home";  // where SUDO_USER's home is looked for
  std::optional<std::filesystem::path> executable;  // none: the running executable
  std::function<const char*(const char*)> getenv;  // null: the process environment

  std::filesystem::path unit_file_path(const service_config& c) const {
    return unit_dir / (c.name + ".service");
  }
};

// The unit as written, LF line ends; {USER} and {WORKING_DIR} stay in comments.
extern const std::string_view service_unit_template;

// The template filled in. ExecStart's words are quoted for systemd (the
// executable always, an argument when it needs it) with "%" and "$" escaped, so
// no path can become a specifier, a variable or a second word. Errors: a control
// character in the executable path or an argument (a unit line cannot hold it);
// a quote, a backslash or invalid UTF-8 in the executable path (systemd refuses
// such an executable however it is written).
result<std::string> service_unit_text(const service_config& c);

// The configuration file the service is made from, before it is read: the
// `install --conf` file when given; else the running configuration's own file
// when it holds a token; else the invoking sudo user's file when it exists; else
// the running configuration's file. Error: `error-config-not-found` when that
// file does not exist.
result<std::filesystem::path> service_source_config(const std::optional<std::string>& install_conf,
                                                    const shared_config& running, const service_host& host);

// Each runs systemctl; a systemctl that cannot be run or ends in failure is an
// error "<context>: <what it wrote on stderr>" (or its exit status), so the one
// line the command shows says why.
// install: creates root's configuration directory, copies the source over root's
// file unless both are the same file (replaced atomically, mode 0600), writes the
// unit, daemon-reload, enable. uninstall: stop (its failure ignored), disable,
// removes the unit file, daemon-reload; root's configuration stays.
result<void> install_service(const service_config& c, const service_host& host);
result<void> uninstall_service(const service_config& c, const service_host& host);
result<void> start_service(std::string_view name, const service_host& host);
result<void> stop_service(std::string_view name, const service_host& host);
// NotInstalled without running systemctl when the unit file is missing; else
// is-active's answer: "active" Running, "inactive" Stopped, anything else Unknown.
result<service_status> query_service_status(const service_config& c, const service_host& host);

// The whole command: chooses and reads the source configuration, then acts.
// Result: the localised line to print on success.
result<std::string> run_service_action(const service_action& action, const shared_config& running,
                                       const service_host& host);

// `service` as the dispatcher runs it: run_service_action on the real machine,
// then its line on standard output.
result<void> run_service_command(const service_action& action, const shared_config& running);

}  // namespace qvx::client
