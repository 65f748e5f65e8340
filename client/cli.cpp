/*
 * Parses the client's command line against a static table of commands, options and positionals.
 * Help, version output and usage errors come back as a cli_exit carrying an exit code and text, in
 * place of a parsed cli. The parser walks the arguments once and fills a tree of matches, one node
 * per command level, with raw strings. build_command then turns the command node's strings into
 * typed per-command argument structs. parse_cli runs both stages and reads the global options from
 * the root node.
 */
#include "client/cli.hpp"

#include "client/build_info.hpp"
#include "common/protocol/words.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>

namespace qvx::client {

namespace {

// ---------------------------------------------------------------- definition

struct opt_def {
  // Key into matches::values, and the name that single, flag and each_value look up.
  std::string_view id;
  // 0 means no short form, and find_short never matches it.
  char short_name = 0;
  std::string_view long_name;
  std::string_view value_name;  // empty: a flag
  std::string_view help;
  // Without this, a second occurrence is a usage error in take.
  bool repeatable = false;
  // Hidden options are left out of help and of the [OPTIONS] usage hint, but they are still
  // parsed.
  bool hidden = false;
  // Only shown in help. Parsing never stores it, so an absent option stays absent in matches.
  std::string_view default_value;
  bool lossy = false;  // invalid UTF-8 in the value becomes U+FFFD instead of an error
};

// Positionals are filled strictly in order, so optional ones only work after all required ones.
struct pos_def {
  std::string_view name;
  bool required = true;
  std::string_view help;
  std::string_view env;  // named in the help; its value is never shown
};

// A node with subcommands takes no positionals of its own, because parse sends every bare token to
// a subcommand.
struct cmd_def {
  std::string_view name;
  std::string_view about;
  bool hidden = false;
  std::vector<opt_def> opts;
  std::vector<pos_def> pos;
  std::vector<cmd_def> subs;
  // Enables -V and --version at this level.
  bool version = false;
};

// Shared by register and publish. The trailing fields follow opt_def's order, so acl, header and
// rule become repeatable and lossy.
std::vector<opt_def> publish_options() {
  return {
      {"username", 'U', "username", "USERNAME", "Username"},
      {"password", 'P', "password", "PASSWORD", "Password"},
      {"name", 'n', "name", "NAME", "Optional name of the service to publish"},
      {"auth", 'a', "auth", "AUTH", "Authentification type"},
      {"acl", 'A', "acl", "ACL", "Access list", true, false, {}, true},
      {"header", 'H', "header", "HEADERS", "HTTP headers", true, false, {}, true},
      {"rule", 'R', "rule", "RULES", "Filter rules", true, false, {}, true},
  };
}

std::vector<pos_def> publish_positionals() {
  return {{"PROTOCOL", true, "Protocol to use"}, {"ADDRESS", true, "URL, socket address, port or file path"}};
}

// The order here is free, because build_command maps commands by name. The hidden "break" entry is
// left out of help.
std::vector<cmd_def> commands_definition() {
  std::vector<pos_def> guid{{"GUID", true, ""}};
  return {
      {"set", "Set value in the config", false, {}, {{"KEY", true, ""}, {"VALUE", true, ""}}},
      {"get", "Get value from the config", false, {}, {{"KEY", true, ""}}},
      {"options", "Show all config options and their values"},
      {"run", "Run all registered services", false,
       {{"run_as_service", 0, "run-as-service", "", "", false, true}}},
      {"start", "Start publication", false, {}, guid},
      {"stop", "Stop publication", false, {}, guid},
      {"break", "Break current operation (used internally)", true},
      {"register", "Register service on server", false, publish_options(), publish_positionals()},
      {"publish", "Register service and run it", false, publish_options(), publish_positionals()},
      {"unpublish", "Unregister service", false, {}, guid},
      {"ls", "List all registered services"},
      {"clean", "Clean all registered services"},
      {"purge", "Purge cache"},
      {"ping", "Ping server and measure roundtrip time", false,
       {{"num", 'N', "num", "NUM", "Number of parallel pings"}, {"bare", 'B', "bare", "", "Output time in µs"}}},
      {"login", "Login to server and save token", false, {},
       {{"EMAIL", false, "Email address (if not provided, will prompt)"},
        {"PASSWORD", false, "Password (if not provided, will prompt or use QVX_PASSWORD env var)",
         "QVX_PASSWORD"}}},
      {"logout", "Logout and clear saved token"},
      {"upgrade", "Upgrade client to the latest version"},
      {"report", "Send a bug report with the client logs to support", false,
       {{"message", 'm', "message", "MESSAGE", "What went wrong (optional, sent to support with the logs)"}}},
      {"service", "Manage system service", false, {}, {},
       {
           {"install", "Install as a system service", false,
            {{"conf", 'c', "conf", "CONF", "Path to config file to use for the service"}}},
           {"uninstall", "Uninstall the system service"},
           {"start", "Start the service"},
           {"stop", "Stop the service"},
           {"status", "Get service status"},
       }},
  };
}

// Built once. matches::def points into this table, so it must outlive every matches tree.
const cmd_def& cli_definition() {
  static const cmd_def def{
      "quorvex-client",
      "Quorvex CLI client for secure tunnel and service publishing",
      false,
      {
          {"log_level", 'l', "log-level", "LOG_LEVEL", "Log level", false, false, "debug"},
          {"verbose", 'v', "verbose", "", "Ouput log to console"},
          {"conf", 'c', "conf", "CONF", "Path to the config file"},
          {"readonly", 'r', "readonly", "", "Read-only config mode"},
      },
      {},
      commands_definition(),
      true,
  };
  return def;
}

// ---------------------------------------------------------------- help and errors

std::string opt_label(const opt_def& o) {
  // Errors name the long form when there is one, e.g. "--acl <ACL>", and otherwise fall back to
  // "-x".
  std::string s = o.long_name.empty() ? fmt::format("-{}", o.short_name) : fmt::format("--{}", o.long_name);
  if (!o.value_name.empty()) s += fmt::format(" <{}>", o.value_name);
  return s;
}

std::string pos_label(const pos_def& p) {
  return p.required ? fmt::format("<{}>", p.name) : fmt::format("[{}]", p.name);
}

// E.g. "qvx register [OPTIONS] <PROTOCOL> <ADDRESS>". The path is the program name followed by the
// subcommand names.
std::string usage_line(const cmd_def& def, std::string_view path) {
  std::string s(path);
  bool visible_options = std::any_of(def.opts.begin(), def.opts.end(), [](const opt_def& o) { return !o.hidden; });
  if (visible_options) s += " [OPTIONS]";
  for (const auto& p : def.pos) s += " " + pos_label(p);
  if (!def.subs.empty()) s += " <COMMAND>";
  return s;
}

// Empty sections are skipped. Each section pads its left column to its own widest entry.
std::string help_text(const cmd_def& def, std::string_view path) {
  std::string out = fmt::format("{}\n\nUsage: {}\n", def.about, usage_line(def, path));
  auto section = [&](std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    out += fmt::format("\n{}:\n", title);
    for (const auto& r : rows) {
      // Rows with no help text, such as "<GUID>", print without padding.
      if (r.second.empty())
        out += fmt::format("  {}\n", r.first);
      else
        out += fmt::format("  {:<{}}  {}\n", r.first, width, r.second);
    }
  };
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : def.subs)
    if (!c.hidden) rows.emplace_back(std::string(c.name), std::string(c.about));
  // A pseudo-command, answered by help_for in parse.
  if (!def.subs.empty()) rows.emplace_back("help", "Print this help or the help of the given subcommand");
  section("Commands", rows);
  rows.clear();
  for (const auto& p : def.pos) {
    std::string text(p.help);
    if (!p.env.empty()) text += fmt::format(" [env: {}]", p.env);
    rows.emplace_back(pos_label(p), text);
  }
  section("Arguments", rows);
  rows.clear();
  auto opt_row = [&](char s, std::string_view l, std::string_view v, std::string text) {
    // Options without a short form are indented four spaces so they line up after "-x, ".
    std::string left = s ? fmt::format("-{}, ", s) : "    ";
    left += fmt::format("--{}", l);
    if (!v.empty()) left += fmt::format(" <{}>", v);
    rows.emplace_back(left, std::move(text));
  };
  for (const auto& o : def.opts) {
    if (o.hidden) continue;
    std::string text(o.help);
    if (!o.default_value.empty()) text += fmt::format(" [default: {}]", o.default_value);
    opt_row(o.short_name, o.long_name, o.value_name, text);
  }
  opt_row('h', "help", "", "Print help");
  if (def.version) opt_row('V', "version", "", "Print version");
  section("Options", rows);
  return out;
}

// Exit code 2, with the message, the usage line and a hint.
cli_exit usage_error(const cmd_def& def, std::string_view path, std::string_view message) {
  return {2, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                         usage_line(def, path))};
}

// ---------------------------------------------------------------- raw parsing

struct matches {
  // Null until parse starts on this node.
  const cmd_def* def = nullptr;
  std::string path;
  // One entry per occurrence. Flags store an empty string, so a non-empty vector means the flag
  // was present.
  std::map<std::string_view, std::vector<std::string>> values;
  std::vector<std::string> positionals;
  // The chosen subcommand's node. It is null at a leaf.
  std::unique_ptr<matches> sub;
};

// Lets "-5" be taken as an option's value instead of as a short cluster. "-" alone and "-1a" do
// not qualify.
bool looks_like_negative_number(std::string_view s) {
  return s.size() > 1 && s[0] == '-' &&
         std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const char* bad_utf8 = "invalid UTF-8 was detected in one or more arguments";

// Holds a reference to args, so it must not outlive that vector.
class parser {
 public:
  parser(std::string_view program, const std::vector<std::string>& args) : program_(program), args_(args) {}

  // Fills `m`; returns an exit when parsing ends the process.
  std::optional<cli_exit> parse(const cmd_def& def, std::string path, std::size_t i, matches& m) {
    // Recursive. `i` is the index of this level's first argument.
    m.def = &def;
    m.path = path;
    // Used below to tell whether anything at all followed this command's name.
    const std::size_t first = i;
    bool only_positional = false;
    for (; i < args_.size(); ++i) {
      const std::string& tok = args_[i];
      // "--" turns off option parsing for the rest of this level. A second "--" becomes a
      // positional.
      if (!only_positional && tok == "--") {
        only_positional = true;
        continue;
      }
      // "-" alone is neither long nor short, so it is handled as a positional.
      bool is_long = !only_positional && tok.size() > 2 && tok.rfind("--", 0) == 0;
      bool is_short = !only_positional && !is_long && tok.size() > 1 && tok[0] == '-' && tok != "--";
      if (is_long) {
        std::string_view body = std::string_view(tok).substr(2);
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        if (!valid_utf8(name)) return usage_error(def, path, bad_utf8);
        // "--help=x" is not help. It falls through to find_long, fails there and becomes an
        // unexpected argument.
        if (name == "help" && eq == std::string_view::npos) return cli_exit{0, help_text(def, path)};
        if (def.version && name == "version" && eq == std::string_view::npos)
          return cli_exit{0, long_version_text()};
        const opt_def* o = find_long(def, name);
        if (!o) return usage_error(def, path, fmt::format("unexpected argument '{}' found", tok));
        std::optional<std::string_view> inline_value;
        if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);
        if (auto e = take(def, path, *o, inline_value, i, m)) return e;
      } else if (is_short) {
        // The whole token fails UTF-8 only when its first letter names a lossy option; the bad
        // bytes are then taken as that option's attached value, which take repairs. So "-H\xFF"
        // passes, but "-vH\xFF" is rejected because 'v' is not lossy.
        if (!valid_utf8(tok)) {
          // Only an attached value of -H/-A/-R may be ill-formed; checked below.
          const opt_def* o = find_short(def, tok[1]);
          if (!o || !o->lossy) return usage_error(def, path, bad_utf8);
        }
        // Letters are flags until one takes a value, and the rest of the token becomes that value.
        // E.g. "-vlinfo" sets verbose and log_level "info".
        for (std::size_t j = 1; j < tok.size(); ++j) {
          char c = tok[j];
          // Checked before lookup, so help wins even inside a cluster, and anything already stored
          // in `m` is dropped.
          if (c == 'h') return cli_exit{0, help_text(def, path)};
          if (def.version && c == 'V') return cli_exit{0, short_version_text()};
          const opt_def* o = find_short(def, c);
          if (!o) {
            // A single byte of a multibyte character is never valid UTF-8 on its own, so it is
            // shown as U+FFFD.
            std::string shown = valid_utf8(std::string_view(&tok[j], 1)) ? std::string(1, c) : "\xEF\xBF\xBD";
            return usage_error(def, path, fmt::format("unexpected argument '-{}' found", shown));
          }
          if (o->value_name.empty()) {
            if (auto e = take(def, path, *o, std::nullopt, i, m)) return e;
            continue;
          }
          std::string_view rest = std::string_view(tok).substr(j + 1);
          if (!rest.empty() && rest[0] == '=') rest.remove_prefix(1);
          std::optional<std::string_view> inline_value;
          // "-l" at the token's end has no inline value, so take consumes the next argument. "-l="
          // gives an empty inline value.
          if (j + 1 < tok.size()) inline_value = rest;
          if (auto e = take(def, path, *o, inline_value, i, m)) return e;
          // The rest of the token was this option's value.
          break;
        }
      } else {
        if (!valid_utf8(tok)) return usage_error(def, path, bad_utf8);
        // The recursive parse returns, so options after a subcommand belong to that subcommand.
        // "qvx -v ls" works, but "qvx ls -v" is an unexpected argument.
        if (!def.subs.empty()) {
          if (tok == "help") return help_for(def, path, i + 1);
          const cmd_def* sub = find_sub(def, tok);
          if (!sub) return usage_error(def, path, fmt::format("unrecognized subcommand '{}'", tok));
          m.sub = std::make_unique<matches>();
          return parse(*sub, path + " " + tok, i + 1, *m.sub);
        }
        // Extra positionals beyond the definition are rejected.
        if (m.positionals.size() >= def.pos.size())
          return usage_error(def, path, fmt::format("unexpected argument '{}' found", tok));
        m.positionals.push_back(tok);
      }
    }
    if (!def.subs.empty()) {
      // Nothing followed the command name, e.g. a bare "qvx". It prints help but exits with code
      // 2. "qvx -v" gets the error below instead.
      if (i == first) return cli_exit{2, help_text(def, path)};
      return usage_error(def, path, fmt::format("'{}' requires a subcommand but one was not provided", path));
    }
    std::string missing;
    // Lists every missing required positional, in definition order.
    for (std::size_t k = m.positionals.size(); k < def.pos.size(); ++k)
      if (def.pos[k].required) missing += fmt::format("\n  {}", pos_label(def.pos[k]));
    if (!missing.empty())
      return usage_error(def, path, "the following required arguments were not provided:" + missing);
    return std::nullopt;
  }

 private:
  // A linear scan; each command has only a handful of options.
  static const opt_def* find_long(const cmd_def& def, std::string_view name) {
    for (const auto& o : def.opts)
      if (o.long_name == name) return &o;
    return nullptr;
  }
  static const opt_def* find_short(const cmd_def& def, char c) {
    for (const auto& o : def.opts)
      if (o.short_name != 0 && o.short_name == c) return &o;
    return nullptr;
  }
  static const cmd_def* find_sub(const cmd_def& def, std::string_view name) {
    for (const auto& s : def.subs)
      if (s.name == name) return &s;
    return nullptr;
  }

  // Enforces repeatability, flag versus value, and UTF-8 validity for one occurrence, and advances
  // `i` past a separate value.
  std::optional<cli_exit> take(const cmd_def& def, const std::string& path, const opt_def& o,
                               std::optional<std::string_view> inline_value, std::size_t& i, matches& m) {
    auto& slot = m.values[o.id];
    // Repeated flags count as well, so "-vv" is an error.
    if (!slot.empty() && !o.repeatable)
      return usage_error(def, path, fmt::format("the argument '{}' cannot be used multiple times", opt_label(o)));
    if (o.value_name.empty()) {
      // E.g. "--verbose=x".
      if (inline_value) return usage_error(def, path, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                                  *inline_value, opt_label(o)));
      slot.emplace_back();
      return std::nullopt;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // The next argument is the value unless it looks like an option. An empty string, "-" and
      // negative numbers count as values, so "--num -3" takes "-3" but "--name --x" fails.
      bool next_is_value = i + 1 < args_.size() &&
                           (args_[i + 1].empty() || args_[i + 1][0] != '-' || args_[i + 1] == "-" ||
                            looks_like_negative_number(args_[i + 1]));
      if (!next_is_value)
        return usage_error(def, path, fmt::format("a value is required for '{}' but none was supplied", opt_label(o)));
      value = args_[++i];
    }
    // Lossy options replace ill-formed bytes with U+FFFD instead of failing.
    if (o.lossy) {
      slot.push_back(utf8_lossy(value));
    } else {
      if (!valid_utf8(value)) return usage_error(def, path, bad_utf8);
      slot.emplace_back(value);
    }
    return std::nullopt;
  }

  // Walks the remaining tokens as nested subcommand names. "qvx help service install" prints
  // install's help under the path "qvx service install". A token after a leaf is unrecognized,
  // because a leaf has no subcommands.
  std::optional<cli_exit> help_for(const cmd_def& def, std::string path, std::size_t i) {
    const cmd_def* cur = &def;
    for (; i < args_.size(); ++i) {
      const cmd_def* sub = find_sub(*cur, args_[i]);
      if (!sub) return usage_error(*cur, path, fmt::format("unrecognized subcommand '{}'", utf8_lossy(args_[i])));
      path += " " + args_[i];
      cur = sub;
    }
    return cli_exit{0, help_text(*cur, path)};
  }

  std::string_view program_;
  const std::vector<std::string>& args_;
};

// ---------------------------------------------------------------- typed values

std::optional<std::string> single(const matches& m, std::string_view id) {
  auto it = m.values.find(id);
  if (it == m.values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Flags store an empty string, so presence alone decides.
bool flag(const matches& m, std::string_view id) { return single(m, id).has_value(); }

// Callers dereference this only for required positionals, which parse has already checked.
std::optional<std::string> positional(const matches& m, std::size_t k) {
  if (k < m.positionals.size()) return m.positionals[k];
  return std::nullopt;
}

cli_exit invalid_value(const matches& m, std::string_view value, std::string_view arg, std::string_view message) {
  return usage_error(*m.def, m.path, fmt::format("invalid value '{}' for '{}': {}", value, arg, message));
}

std::string opt_label_of(const matches& m, std::string_view id) {
  for (const auto& o : m.def->opts)
    if (o.id == id) return opt_label(o);
  // Falls back to the raw id when no option has it.
  return std::string(id);
}

// Parses every occurrence in command-line order and stops at the first failure, naming the value
// and the option. An absent option leaves `out` untouched.
template <class T, class Parse>
std::optional<cli_exit> each_value(const matches& m, std::string_view id, std::vector<T>& out, Parse parse) {
  auto it = m.values.find(id);
  if (it == m.values.end()) return std::nullopt;
  for (const auto& v : it->second) {
    auto r = parse(v);
    if (!r) return invalid_value(m, v, opt_label_of(m, id), r.error().message());
    out.push_back(std::move(*r));
  }
  return std::nullopt;
}

// Both positionals are required, so the dereferences hold after a successful parse.
std::optional<cli_exit> build_publish(const matches& m, publish_args& a) {
  std::string proto_text = *positional(m, 0);
  auto p = proto::parse_protocol(proto_text);
  if (!p) return invalid_value(m, proto_text, "<PROTOCOL>", p.error().message());
  a.protocol = *p;
  a.address = *positional(m, 1);
  a.username = single(m, "username");
  a.password = single(m, "password");
  a.name = single(m, "name");
  if (auto text = single(m, "auth")) {
    auto au = proto::parse_auth(*text);
    if (!au) return invalid_value(m, *text, opt_label_of(m, "auth"), au.error().message());
    a.auth = *au;
  }
  if (auto e = each_value(m, "acl", a.acl, parse_acl_arg)) return e;
  if (auto e = each_value(m, "header", a.headers, parse_header_arg)) return e;
  if (auto e = each_value(m, "rule", a.rules, parse_filter_rule_arg)) return e;
  return std::nullopt;
}

// `m` is the command's node, the root's child.
std::optional<cli_exit> build_command(const matches& m, const char* password_env, command& out) {
  std::string_view name = m.def->name;
  static constexpr std::string_view names[] = {
      "set", "get", "options", "run", "start", "stop", "break", "register", "publish", "unpublish",
      "ls", "clean", "purge", "ping", "login", "logout", "upgrade", "report", "service"};
  // The enum value is this list's index, so the list must keep command_kind's order, as
  // command_name's list does. The name is always found, because m.def comes from the definition
  // table.
  auto at = std::find(std::begin(names), std::end(names), name);
  out.kind = static_cast<command_kind>(at - std::begin(names));
  switch (out.kind) {
    case command_kind::set: out.args = set_args{*positional(m, 0), *positional(m, 1)}; break;
    case command_kind::get: out.args = get_args{*positional(m, 0)}; break;
    case command_kind::run: out.args = run_args{flag(m, "run_as_service")}; break;
    case command_kind::start:
    case command_kind::stop:
    case command_kind::unpublish: out.args = guid_args{*positional(m, 0)}; break;
    case command_kind::register_:
    case command_kind::publish: {
      publish_args a;
      if (auto e = build_publish(m, a)) return e;
      out.args = std::move(a);
      break;
    }
    case command_kind::ping: {
      ping_args a;
      a.bare = flag(m, "bare");
      if (auto text = single(m, "num")) {
        std::string_view digits = *text;
        // A leading '+' is dropped, because from_chars does not accept it. "+4" becomes 4, but
        // "+-4" keeps its '+' and fails.
        if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
        std::int32_t n = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // Empty or partly numeric text such as "4x" is rejected first. On overflow, from_chars
        // still moves ptr past the digits, so range is checked next.
        if (digits.empty() || r.ptr != digits.data() + digits.size())
          return invalid_value(m, *text, "--num <NUM>", "not a whole number");
        if (r.ec == std::errc::result_out_of_range)
          return invalid_value(m, *text, "--num <NUM>", "number does not fit into a 32-bit integer");
        a.num = n;
      }
      out.args = a;
      break;
    }
    case command_kind::login: {
      login_args a;
      a.email = positional(m, 0);
      a.password = positional(m, 1);
      // A PASSWORD positional wins over the environment variable. An empty variable is ignored,
      // and a set one must be valid UTF-8.
      if (!a.password && password_env && *password_env) {
        if (!valid_utf8(password_env)) return usage_error(*m.def, m.path, bad_utf8);
        a.password = std::string(password_env);
      }
      out.args = std::move(a);
      break;
    }
    case command_kind::report: out.args = report_args{single(m, "message")}; break;
    case command_kind::service: {
      // Always set, because parse requires a subcommand under service.
      const matches& s = *m.sub;
      service_action a;
      std::string_view n = s.def->name;
      // Anything else maps to status. parse only admits the five defined names.
      a.kind = n == "install"     ? service_kind::install
               : n == "uninstall" ? service_kind::uninstall
               : n == "start"     ? service_kind::start
               : n == "stop"      ? service_kind::stop
                                  : service_kind::status;
      a.conf = single(s, "conf");
      out.args = a;
      break;
    }
    // options, break, ls, clean, purge, logout and upgrade carry no arguments.
    default: out.args = std::monostate{}; break;
  }
  return std::nullopt;
}

// Rust-style Unicode white space (the White_Space property).
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point that starts at `s` (valid UTF-8), returning its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { cp = c; return 1; }
  if (c < 0xE0) { cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu); return 2; }
  if (c < 0xF0) { cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu); return 3; }
  cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
  return 4;
}

// A single pass records the first and last non-space code points. " a b" followed by U+3000
// becomes "a b", and all-space text becomes empty.
std::string trim_unicode(std::string_view s) {
  std::size_t start = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_at(s, i, cp);
    if (!unicode_space(cp)) {
      if (!seen) start = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? std::string(s.substr(start, end - start)) : std::string();
}

}  // namespace

// ---------------------------------------------------------------- public

std::string_view command_name(command_kind k) noexcept {
  static constexpr std::string_view names[] = {
      "set", "get", "options", "run", "start", "stop", "break", "register", "publish", "unpublish",
      "ls", "clean", "purge", "ping", "login", "logout", "upgrade", "report", "service"};
  // Indexed directly by the enum, in the same order as build_command's list.
  return names[static_cast<int>(k)];
}

std::string short_version_text() { return fmt::format("quorvex-client {}\n", version); }

// --version prints this long form. -V prints short_version_text.
std::string long_version_text() {
  return fmt::format("quorvex-client {} ({})\n", long_version, QVX_DEFAULT_DOMAIN);
}

// Splits at the first colon, so the value may hold colons: "Host: a:80" gives "Host" and "a:80".
// Both sides are trimmed, and an empty name is accepted.
result<proto::header> parse_header_arg(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return error(fmt::format("Invalid Header format (should be 'name:value'): {}", text));
  return proto::header{trim_unicode(text.substr(0, colon)), trim_unicode(text.substr(colon + 1))};
}

// Requires exactly one colon, "name:role". Neither side is trimmed.
result<proto::acl> parse_acl_arg(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return error(fmt::format("Invalid Acl: {}", text));
  std::string_view role_text = text.substr(colon + 1);
  auto role = proto::parse_role(role_text);
  if (!role) return error(fmt::format("Invalid role: {}", role_text));
  return proto::acl{std::string(text.substr(0, colon)), *role};
}

// Splits at most twice, so the third part keeps any further colons: "A:b:c:d" gives "A", "b" and
// "c:d". For other actions only the second part is used, as data.
result<proto::filter_rule> parse_filter_rule_arg(std::string_view text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (parts.size() < 2) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  parts.push_back(rest);
  auto action = proto::parse_filter_action(parts[0]);
  if (!action) return error(fmt::format("Invalid action type: {}", parts[0]));
  proto::filter_rule rule;
  rule.action_type = *action;
  if (*action == proto::filter_action::filter_redirect) {
    if (parts.size() < 2) return error(fmt::format("FILTER_REDIRECT requires action_value: {}", text));
    // An empty action value leaves action_value unset.
    if (!parts[1].empty()) rule.action_value = std::string(parts[1]);
    if (parts.size() > 2) rule.data = std::string(parts[2]);
  } else if (parts.size() > 1) {
    rule.data = std::string(parts[1]);
  }
  return rule;
}

std::variant<cli, cli_exit> parse_cli(std::string_view program, const std::vector<std::string>& args,
                                      const char* password_env) {
  const cmd_def& def = cli_definition();
  parser p(program, args);
  matches m;
  // The program name starts the path shown in help and errors.
  if (auto e = p.parse(def, std::string(program), 0, m)) return *e;
  cli out;
  if (auto v = single(m, "log_level")) out.log_level = *v;
  out.verbose = flag(m, "verbose");
  out.conf = single(m, "conf");
  out.readonly = flag(m, "readonly");
  // m.sub is always set here, because the root requires a subcommand.
  if (auto e = build_command(*m.sub, password_env, out.command)) return *e;
  return out;
}

std::variant<cli, cli_exit> parse_cli(int argc, char** argv) {
  // Used when argv[0] is missing or empty. Otherwise its part after the last '/' is used, made
  // valid UTF-8.
  std::string program = "qvx";
  if (argc > 0 && argv[0] && *argv[0]) {
    std::string_view a0 = argv[0];
    auto slash = a0.rfind('/');
    program = utf8_lossy(slash == std::string_view::npos ? a0 : a0.substr(slash + 1));
  }
  std::vector<std::string> args;
  // Kept as raw bytes. parse checks UTF-8 token by token.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The environment is read here, so parse_cli(program, args, ...) can be driven without one.
  return parse_cli(program, args, std::getenv("QVX_PASSWORD"));
}

}  // namespace qvx::client
