#pragma once
// The command line: four global options, then exactly one subcommand with its own
// arguments. A small table-driven parser: the help layout, the error texts and the
// exit statuses are ours to keep exact.

#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvx::client {

// In the order of the help listing.
enum class command_kind {
  set = 0, get, options, run, start, stop, brk, register_, publish, unpublish,
  ls, clean, purge, ping, login, logout, upgrade, report, service,
};

// The subcommand's name as typed ("break" for `brk`).
std::string_view command_name(command_kind k) noexcept;

struct set_args {
  std::string key;
  std::string value;
  bool operator==(const set_args&) const = default;
};
struct get_args {
  std::string key;
  bool operator==(const get_args&) const = default;
};
struct run_args {
  bool run_as_service = false;
  bool operator==(const run_args&) const = default;
};
struct guid_args {
  std::string guid;
  bool operator==(const guid_args&) const = default;
};
struct ping_args {
  std::optional<std::int32_t> num;
  bool bare = false;
  bool operator==(const ping_args&) const = default;
};
struct login_args {
  std::optional<std::string> email;
  std::optional<std::string> password;  // from QVX_PASSWORD when not given
  bool operator==(const login_args&) const = default;
};
struct report_args {
  std::optional<std::string> message;
  bool operator==(const report_args&) const = default;
};
struct publish_args {
  proto::protocol protocol = proto::protocol::http;
  std::string address;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> name;
  std::optional<proto::auth> auth;
  std::vector<proto::acl> acl;
  std::vector<proto::header> headers;
  std::vector<proto::filter_rule> rules;
  bool operator==(const publish_args&) const = default;
};

enum class service_kind { install, uninstall, start, stop, status };
struct service_action {
  service_kind kind = service_kind::status;
  std::optional<std::string> conf;  // `install --conf`
  bool operator==(const service_action&) const = default;
};

// The chosen subcommand; `args` holds the record that belongs to `kind`
// (monostate for the subcommands without arguments).
struct command {
  command_kind kind = command_kind::options;
  std::variant<std::monostate, set_args, get_args, run_args, guid_args, publish_args, ping_args,
               login_args, report_args, service_action>
      args;
  bool operator==(const command&) const = default;
};

struct cli {
  std::string log_level = "debug";
  bool verbose = false;
  std::optional<std::string> conf;
  bool readonly = false;
  client::command command;
};

// What the process does instead of running a command: print `text` on standard
// output (help, version: status 0) or standard error (usage error: status 2).
struct cli_exit {
  int status = 0;
  std::string text;
  bool to_stderr() const noexcept { return status != 0; }
};

// `args` excludes the program name; `program` is the name shown in usage lines.
// `password_env` is the value of QVX_PASSWORD (null when unset).
std::variant<cli, cli_exit> parse_cli(std::string_view program, const std::vector<std::string>& args,
                                      const char* password_env);
// The same for the process arguments, reading QVX_PASSWORD from the environment.
std::variant<cli, cli_exit> parse_cli(int argc, char** argv);

// Value parsers of -H, -A and -R; their error texts are shown to the user as they are.
result<proto::header> parse_header_arg(std::string_view text);
result<proto::acl> parse_acl_arg(std::string_view text);
result<proto::filter_rule> parse_filter_rule_arg(std::string_view text);

// "quorvex-client 3.5.1056" and the long form with build and domain.
std::string short_version_text();
std::string long_version_text();

}  // namespace qvx::client
