/*
 * Runs the configuration commands (set, get, options, logout, purge, report) against the shared
 * record and prints their results. Each option has a key at the index of its config_option value;
 * config_get_option and apply_config_option turn fields into text and back. set_config_option
 * applies and saves under one write lock, so the running agent and the file change together.
 * run_config_command is the entry point and answers nullopt for command kinds handled elsewhere.
 */
#include "client/config_commands.hpp"

#include "client/download/cache_dir.hpp"
#include "client/l10n/l10n.hpp"
#include "client/report.hpp"
#include "common/fd_write.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace qvx::client {
namespace {

constexpr std::string_view log_target = "quorvex_client::base";

// The order must match config_option exactly: config_option_key and parse_config_option turn an
// index into the enum value and back with a plain cast.
constexpr std::string_view option_keys[config_option_count] = {
    "server",           "token",
    "hwid",             "heartbeat_timeout",
    "1c_home",          "1c_platform",
    "1c_publish_dir",   "minecraft_server",
    "minecraft_java_opts", "minimize_to_tray_on_close",
    "minimize_to_tray_on_start", "unsafe_tls",
};

// Text and newline are passed to write_all as one string.
void write_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(fd, line);
}
void print_line(std::string_view text) { write_line(STDOUT_FILENO, text); }
void eprint_line(std::string_view text) { write_line(STDERR_FILENO, text); }

// Lower-case names used by set and get; the file itself stores the capitalised forms from
// one_c_platform_name. An empty view is returned for a value outside the enum.
std::string_view platform_text(one_c_platform p) noexcept {
  switch (p) {
    case one_c_platform::x64: return "x64";
    case one_c_platform::x32: return "x32";
    case one_c_platform::aarch64: return "aarch64";
    case one_c_platform::arm: return "arm";
  }
  return "";
}

// An unsigned 64-bit decimal number with an optional leading "+", nothing else.
result<std::uint64_t> parse_u64(std::string_view text) {
  // std::from_chars rejects a sign, so "+" is stripped by hand. For example, "+40" gives 40, "++1"
  // and "-1" give "invalid digit", and "18446744073709551616" gives "too large".
  if (text.empty()) return error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return error("invalid digit found in string");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return error("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) return error("invalid digit found in string");
  return value;
}

// A password in the server URL is as secret as the token: the listing shows
// "MASKED" in its place.
std::string url_text_without_password(const url& u) { return mask_url_secrets(u.href()).text; }

// An empty value clears the field, so `set 1c_home ""` removes the key from the file.
void set_optional_text(std::optional<std::string>& field, std::string_view value) {
  if (value.empty())
    field.reset();
  else
    field = std::string(value);
}

}  // namespace

// Precondition: o is one of config_option's values; the index is not checked against the array.
std::string_view config_option_key(config_option o) noexcept {
  return option_keys[static_cast<std::size_t>(o)];
}

// Exact, case-sensitive match against the keys, in enum order.
result<config_option> parse_config_option(std::string_view key) {
  for (std::size_t i = 0; i < config_option_count; ++i)
    if (option_keys[i] == key) return static_cast<config_option>(i);
  return error("Unknown config option: " + std::string(key));
}

std::string_view bool_text(bool v) noexcept { return v ? "true" : "false"; }

// Only the lower-case words are accepted: "True", "1" and "yes" are errors.
result<bool> parse_bool_value(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return error("Invalid boolean value");
}

// An unset optional prints as an empty line, the same as an empty string. hwid prints the
// identifier in effect, which may be computed, rather than the stored field.
std::string config_get_option(const client_config& c, config_option o) {
  auto text = [](const std::optional<std::string>& v) { return v.value_or(std::string()); };
  auto flag = [](const std::optional<bool>& v) { return v ? std::string(bool_text(*v)) : std::string(); };
  switch (o) {
    case config_option::server: return server_url_text(c);
    case config_option::token: return text(c.token);
    case config_option::hwid: return get_hwid(c);
    case config_option::heartbeat_timeout: return std::to_string(c.heartbeat_timeout);
    case config_option::one_c_home: return text(c.one_c_home);
    case config_option::one_c_platform:
      return c.one_c_platform ? std::string(platform_text(*c.one_c_platform)) : std::string();
    case config_option::one_c_publish_dir: return text(c.one_c_publish_dir);
    case config_option::minecraft_server: return text(c.minecraft_server);
    case config_option::minecraft_java_opts: return text(c.minecraft_java_opts);
    case config_option::minimize_to_tray_on_close: return flag(c.minimize_to_tray_on_close);
    case config_option::minimize_to_tray_on_start: return flag(c.minimize_to_tray_on_start);
    case config_option::unsafe_tls:
      return c.transport.tls ? flag(c.transport.tls->danger_ignore_certificate_verification) : std::string();
  }
  return {};
}

// Returns one pair per option in enum order, with the token unmasked; run_options_command masks it
// before printing.
std::vector<std::pair<std::string, std::string>> config_option_values(const client_config& config) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(config_option_count);
  for (std::size_t i = 0; i < config_option_count; ++i) {
    auto o = static_cast<config_option>(i);
    out.emplace_back(std::string(config_option_key(o)), config_get_option(config, o));
  }
  return out;
}

// Changes only `c`, and saving is left to the caller. Every error path returns before any field is
// assigned, so a rejected value leaves `c` as it was.
result<void> apply_config_option(client_config& c, config_option o, std::string_view value) {
  switch (o) {
    case config_option::server: {
      auto u = url::parse(value);
      if (!u) return std::move(u.error()).context("Invalid server URL");
      c.server = std::move(*u);
      return {};
    }
    case config_option::token: {
      auto at = value.find('@');
      if (at == std::string_view::npos) {
        c.token = std::string(value);
        return {};
      }
      std::string address(value.substr(at + 1));
      if (address.find("://") == std::string::npos) address = "https://" + address;
      auto u = url::parse(address);
      if (!u) return std::move(u.error()).context("Invalid server address in token");
      c.server = std::move(*u);
      c.token = std::string(value.substr(0, at));
      return {};
    }
    // Unlike the text options, an empty hwid is stored as an empty string, not cleared.
    case config_option::hwid: c.hwid = std::string(value); return {};
    case config_option::heartbeat_timeout: {
      auto n = parse_u64(value);
      if (!n) return std::move(n.error()).context("Invalid heartbeat_timeout");
      c.heartbeat_timeout = *n;
      return {};
    }
    case config_option::one_c_home: set_optional_text(c.one_c_home, value); return {};
    case config_option::one_c_publish_dir: set_optional_text(c.one_c_publish_dir, value); return {};
    case config_option::minecraft_server: set_optional_text(c.minecraft_server, value); return {};
    case config_option::minecraft_java_opts: set_optional_text(c.minecraft_java_opts, value); return {};
    case config_option::one_c_platform: {
      if (value.empty()) {
        c.one_c_platform.reset();
        return {};
      }
      for (auto p : {one_c_platform::x64, one_c_platform::x32, one_c_platform::aarch64, one_c_platform::arm}) {
        if (platform_text(p) == value) {
          c.one_c_platform = p;
          return {};
        }
      }
      // The chain reads "Invalid platform" over "Invalid platform: <value>".
      return error("Invalid platform: " + std::string(value)).context("Invalid platform");
    }
    case config_option::minimize_to_tray_on_close:
    case config_option::minimize_to_tray_on_start: {
      auto b = parse_bool_value(value);
      if (!b) return b.error();
      (o == config_option::minimize_to_tray_on_close ? c.minimize_to_tray_on_close : c.minimize_to_tray_on_start) =
          *b;
      return {};
    }
    case config_option::unsafe_tls: {
      auto b = parse_bool_value(value);
      if (!b) return b.error();
      // With no TLS section, one is created with default settings before the flag is set.
      if (!c.transport.tls) c.transport.tls.emplace();
      c.transport.tls->danger_ignore_certificate_verification = *b;
      return {};
    }
  }
  return {};
}

result<void> set_config_option(shared_config& config, config_option o, std::string_view value) {
  return config.write([&](client_config& c) -> result<void> {
    // The copy lets a failed save put back the record exactly as it was, including any server
    // change made by a "token@address" value.
    client_config before = c;
    if (auto applied = apply_config_option(c, o, value); !applied) return applied;
    auto saved = save_config(c);
    // What the file does not hold, the running agent must not use either.
    if (!saved) c = std::move(before);
    return saved;
  });
}

result<void> run_set_command(shared_config& config, std::string_view key, std::string_view value) {
  auto o = parse_config_option(key);
  if (!o) return o.error();
  return set_config_option(config, *o, value);
}

result<void> run_get_command(shared_config& config, std::string_view key) {
  // The key is checked inside the read lock, and an unknown key is an error before anything is
  // printed.
  auto text = config.read([&](const client_config& c) -> result<std::string> {
    auto o = parse_config_option(key);
    if (!o) return o.error();
    return result<std::string>(boost::system::in_place_value, config_get_option(c, *o));
  });
  if (!text) return text.error();
  print_line(*text);
  return {};
}

result<void> run_options_command(shared_config& config) {
  auto values = config.read([](const client_config& c) {
    auto v = config_option_values(c);
    // Only the listing masks the server password; `get server` prints the full URL.
    v[static_cast<std::size_t>(config_option::server)].second = url_text_without_password(c.server);
    return v;
  });
  std::string text;
  for (const auto& [key, value] : values) {
    text += key;
    text += ": ";
    // The listing may be shown or pasted anywhere; the token stays in the file.
    text += key == config_option_key(config_option::token) && !value.empty() ? "MASKED" : value;
    text += '\n';
  }
  // Trailing white space, including the last newline, is trimmed because print_line adds one. With
  // nothing listed, npos + 1 wraps to 0 and the whole text is erased.
  text.erase(text.find_last_not_of(" \t\r\n\v\f") + 1);
  print_line(text);
  return {};
}

result<void> run_logout_command(shared_config& config) {
  // The token is cleared under one lock and saved under a second. The in-memory token stays
  // cleared even when the save fails.
  config.write([](client_config& c) { c.token.reset(); });
  auto saved = config.write([](client_config& c) { return save_config(c); });
  if (!saved) return std::move(saved.error()).context("Failed to save config after logout");
  eprint_line(l10n::localize_plain(l10n::key::session_terminated));
  return {};
}

result<void> run_purge_command() {
  // The cache base is the directory cache_subdir returns for an empty name.
  auto dir = cache_subdir("");
  if (!dir) return dir.error();
  // A path need not be UTF-8; the log line shows it with replacement characters.
  std::string shown = utf8_lossy(dir->native());
  QVX_DEBUG(log_target, "{}", l10n::localize(l10n::key::purge_cache_dir, {{"path", shown}}));
  std::error_code ec;
  // remove_all with an error code does not throw, and an absent directory is not an error.
  std::filesystem::remove_all(*dir, ec);
  if (ec) return error("Failed to remove the cache dir " + shown, ec);
  return {};
}

// The args variant must hold the alternative that matches cmd.kind, because std::get throws
// otherwise.
std::optional<result<void>> run_config_command(const command& cmd, shared_config& config) {
  switch (cmd.kind) {
    case command_kind::set: {
      const auto& a = std::get<set_args>(cmd.args);
      return run_set_command(config, a.key, a.value);
    }
    case command_kind::get: return run_get_command(config, std::get<get_args>(cmd.args).key);
    case command_kind::options: return run_options_command(config);
    case command_kind::logout: return run_logout_command(config);
    case command_kind::purge: return run_purge_command();
    case command_kind::report: return run_report_command(std::get<report_args>(cmd.args), config);
    default: return std::nullopt;
  }
}

}  // namespace qvx::client
