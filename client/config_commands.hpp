#pragma once
// The local configuration commands `set`, `get`, `options`, `logout` and `purge`:
// they read or change the configuration, or clear the cache, without a session.
// The user names configuration fields by twelve option keys.

#include "client/cli.hpp"
#include "client/config.hpp"
#include "common/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx::client {

// In the order that `options` lists them.
enum class config_option {
  server, token, hwid, heartbeat_timeout, one_c_home, one_c_platform, one_c_publish_dir,
  minecraft_server, minecraft_java_opts, minimize_to_tray_on_close, minimize_to_tray_on_start,
  unsafe_tls,
};
inline constexpr std::size_t config_option_count = 12;

// The user's name of an option ("1c_home" for one_c_home).
std::string_view config_option_key(config_option o) noexcept;

// Exact, case-sensitive; else "Unknown config option: " and the key as given.
result<config_option> parse_config_option(std::string_view key);

std::string_view bool_text(bool v) noexcept;
// "true" or "false" exactly; else "Invalid boolean value".
result<bool> parse_bool_value(std::string_view text);

// The option's text as `get` shows it; empty for an absent value.
std::string config_get_option(const client_config& config, config_option o);
// (key, text) of all twelve options in listing order.
std::vector<std::pair<std::string, std::string>> config_option_values(const client_config& config);

// Changes one option of `config` from the user's text. On error `config` is unchanged.
result<void> apply_config_option(client_config& config, config_option o, std::string_view value);

// Sets and saves one option under the configuration's write lock. A rejected value
// changes neither the configuration nor the file; a failed save is returned as it is.
result<void> set_config_option(shared_config& config, config_option o, std::string_view value);

// The commands as the dispatcher runs them; they print their results themselves.
result<void> run_set_command(shared_config& config, std::string_view key, std::string_view value);
result<void> run_get_command(shared_config& config, std::string_view key);
result<void> run_options_command(shared_config& config);
result<void> run_logout_command(shared_config& config);
// Removes the agent's cache directory, log files included. A failed removal is an
// error: the user asked for the files to be gone.
result<void> run_purge_command();

// Runs `cmd` when it is one of the five commands above, `report` (client/report.hpp)
// or `service` (client/service/service_manager.hpp);
// nullopt for any other.
std::optional<result<void>> run_config_command(const command& cmd, shared_config& config);

}  // namespace qvx::client
