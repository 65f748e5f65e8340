#pragma once
// The last step of an upgrade: a bash script, filled from a built-in template,
// that waits for the agent to exit, puts the new version in place and starts it
// again; for a system service, a one-shot systemd unit runs the script. Values are
// escaped for double-quoted shell words and arguments are kept as separate words
// (bash arrays), so nothing in them is split, glob-expanded or run.

#include "common/error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx::client {

inline constexpr std::string_view upgrade_log_target = "quorvex_client::upgrade";

// The built-in templates.
std::string_view update_script_client() noexcept;
std::string_view update_script_service() noexcept;
std::string_view install_script_deb() noexcept;
std::string_view install_script_rpm() noexcept;
std::string_view upgrade_unit_template() noexcept;

// "<pid>_<seconds since the epoch>" (0 seconds before the epoch): what tells the
// files of one upgrade run apart.
std::string upgrade_run_suffix();

// Placeholder ("{NAME}") and the text that replaces it.
using replacement_list = std::vector<std::pair<std::string, std::string>>;

// `text` with a backslash before every backslash, double quote, dollar sign and
// backquote: the inside of a double-quoted shell word that means `text` exactly.
std::string shell_double_quote_escape(std::string_view text);
// Each word escaped and between double quotes, separated by spaces: the inside of
// a bash array assignment `NAME=(...)` holding exactly these words.
std::string shell_array_words(const std::vector<std::string>& words);

// Every occurrence of each placeholder in `tmpl` replaced by its value, the
// placeholders tried in list order at each position. Replaced text is never looked
// at again, so a value that happens to contain a placeholder stays as it is.
std::string fill_template(std::string_view tmpl, const replacement_list& replacements);

// How this process was started, for starting it again.
struct process_invocation {
  std::filesystem::path executable;  // empty: the running executable
  std::vector<std::string> args;     // without the program name
  // False for `upgrade`: after the upgrade nothing is started again (it would
  // only ask for the same upgrade once more).
  bool restart = true;
  // Where relative paths among the arguments point; empty: the current directory.
  std::filesystem::path working_dir;
};

// The invocation of a process started with `args` (no program name) for a
// subcommand; `is_upgrade_command`: `qvx upgrade`, which is not started again.
process_invocation invocation_of(std::vector<std::string> args, bool is_upgrade_command);

// Recorded once at start-up (tests set their own).
void set_process_invocation(process_invocation invocation);
// The recorded invocation with the executable and the working directory filled
// in; a working directory that is gone (or cannot be read) becomes "/", with a
// WARN. Errors: the running executable cannot be determined.
result<process_invocation> current_invocation();
// The agent runs as a system service: "--run-as-service" is one of its arguments.
bool runs_as_service(const std::vector<std::string>& args);

// How long the client script waits for the agent that started it to end before
// it gives up on it: the agent first gives its programs their stop grace (a game
// server up to a minute to save its world), then ends.
inline constexpr std::chrono::seconds agent_exit_wait{90};

// The start time of process `pid` (field 22 of /proc/<pid>/stat, clock ticks
// since boot): with the pid, what tells the process from a later one that reuses
// its id. Empty when it cannot be read.
std::string process_start_time(int pid);

// The values of the scripts.
struct script_values {
  std::filesystem::path log_file;      // update scripts
  std::filesystem::path new_exe;       // update scripts
  std::filesystem::path package_path;  // package scripts
  std::filesystem::path current_exe;
  std::vector<std::string> args;
  std::filesystem::path working_dir;  // the agent is started again from there
  bool restart = true;
  // The agent that the client script waits for (0: none), its process_start_time
  // (empty: unknown, the pid alone counts) and the bound of that wait.
  int agent_pid = 0;
  std::string agent_start;
  std::chrono::seconds exit_wait = agent_exit_wait;
};
// {LOG_FILE}, {NEW_EXE}, {CURRENT_EXE}, {ARGS}, {SERVICE_ARGS}, {ARGS_TEXT},
// {WORKING_DIR}, {RESTART}, {AGENT_PID}, {AGENT_START}, {AGENT_EXIT_WAIT}.
replacement_list update_script_replacements(const script_values& v);
// {PACKAGE_PATH}, {CURRENT_EXE}, {CURRENT_ARGS}, {WORKING_DIR}, {RESTART}.
replacement_list install_script_replacements(const script_values& v);

// The argument list as log lines show it (["a", "b"]), a publication's password
// (-P, --password) shown as MASKED.
std::string masked_args_debug(const std::vector<std::string>& args);
// The same arguments joined by spaces, the password masked alike: what the
// scripts' logs show.
std::string masked_args_text(const std::vector<std::string>& args);

// What launch_update_script hands over to.
struct handover {
  std::filesystem::path script;
  std::string unit;  // the one-shot unit started, for a service; else empty
};

// The edges of the hand-over, replaceable by tests.
struct handover_hooks {
  std::filesystem::path unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  // Starts the script detached from the agent (its own session, standard streams
  // on /dev/null, no descriptor of ours, working directory `cwd`) without waiting.
  std::function<result<void>(const std::vector<std::string>& argv, const std::filesystem::path& cwd)> start;
  // Ends the process once the hand-over has started: logs flushed, then _exit(0).
  // A hook that returns makes launch_update_script return success.
  std::function<void(const handover&)> exit;
};
void set_handover_hooks(handover_hooks hooks);
void reset_handover_hooks();

// Starts argv[0] (looked up in PATH) detached as described for handover_hooks::start.
// Returns its pid; the caller does not reap it (it outlives the agent).
result<int> spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

// Writes the script "<folder>/<base>_<pid>_<seconds>.sh" (mode 0700) from
// `tmpl` and `replacements`, `folder` being the hand-over's own folder in the
// cache, then either starts it with nohup and bash in that folder, or, when
// `is_service`, writes the unit
// "quorvex-upgrade-<pid>_<seconds>.service", reloads systemd and queues the unit's
// start (a unit that cannot be queued is removed again).
// On success the process exits with status 0 after its log has been flushed.
// Errors: "Failed to create updates cache directory", "Failed to create script",
// "Failed to create systemd one-shot service", "Failed to reload systemd",
// "Failed to start upgrade service", "Failed to spawn script with nohup". Blocking.
result<void> launch_update_script(const std::filesystem::path& folder, std::string_view base, std::string_view tmpl,
                                  replacement_list replacements, bool is_service);

}  // namespace qvx::client
