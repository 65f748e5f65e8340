/*
 * Reads and writes the client's TOML configuration and derives a machine identifier. Loading runs
 * check_key_depth, the TOML parser and deserialize_client_config, which checks each field by hand
 * and reports errors in a fixed wording. Saving runs serialize_client_config, then
 * write_file_atomically, which writes a locked temporary file beside the target, syncs it and
 * renames it into place; each save first clears stale temporary files. Reads go through read_file,
 * which cannot hang on FIFOs or terminals and caps the size. get_hwid takes the stored hwid, or
 * else hashes operating system, machine, host and processor facts, or else falls back to agent_id.
 */
#include "client/config.hpp"

#include "client/dirs.hpp"
#include "common/debug_format.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/utf8.hpp"
#include "common/file_error.hpp"

// Must come before the include: with exceptions off, toml::parse returns a parse_result to test
// instead of throwing.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <vector>

namespace qvx::client {

namespace fs = std::filesystem;

namespace {

// Target name for every debug message logged from this file.
constexpr std::string_view log_target = "quorvex_client::config";

// Reads errno at the moment of the call, so it must be evaluated right after the failing system
// call, before a close or unlink can overwrite errno.
boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

// ---------------------------------------------------------------- 1C platform

std::string_view one_c_platform_name(one_c_platform p) noexcept {
  // Names are the exact, case-sensitive spellings stored in the file under `one_c_platform`.
  switch (p) {
    case one_c_platform::x64: return "X64";
    case one_c_platform::x32: return "X32";
    case one_c_platform::aarch64: return "Aarch64";
    case one_c_platform::arm: return "Arm";
  }
  // Reached only for a value outside the four enumerators; such a value is written as "X64".
  return "X64";
}

// Inverse of one_c_platform_name by a linear search; "x64" in lower case matches nothing and gives
// nullopt.
std::optional<one_c_platform> one_c_platform_from_name(std::string_view name) noexcept {
  for (auto p : {one_c_platform::x64, one_c_platform::x32, one_c_platform::aarch64, one_c_platform::arm})
    if (one_c_platform_name(p) == name) return p;
  return std::nullopt;
}

// ---------------------------------------------------------------- reader

namespace {

// Describes the offending value in type errors, for example an integer 5 becomes "integer `5`";
// every date and time node type falls to the default branch.
std::string describe_node(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + debug_str(n.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", n.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    default: return "datetime";
  }
}

// Yields, for example, "invalid type: integer `5`, expected a string for key `agent_id`".
error invalid_type(const toml::node& n, std::string_view expected, std::string_view key) {
  return error(fmt::format("invalid type: {}, expected {} for key `{}`", describe_node(n), expected, key));
}

// For {"a", "b"}, produces "`a`, `b`"; an empty list gives an empty string.
std::string one_of(std::initializer_list<std::string_view> names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", n);
  }
  return out;
}

result<std::string> read_string(const toml::node& n, std::string_view key) {
  // in_place_value makes the result hold the string as a value rather than be read as an error.
  if (auto s = n.as_string()) return result<std::string>(boost::system::in_place_value, s->get());
  return invalid_type(n, "a string", key);
}

result<bool> read_bool(const toml::node& n, std::string_view key) {
  if (auto b = n.as_boolean()) return b->get();
  return invalid_type(n, "a boolean", key);
}

// TOML integers are signed 64-bit, so only negatives need rejecting; -1 gives "invalid value:
// integer `-1`, expected u64 ...".
result<std::uint64_t> read_u64(const toml::node& n, std::string_view key) {
  auto i = n.as_integer();
  if (!i) return invalid_type(n, "u64", key);
  if (i->get() < 0) return error(fmt::format("invalid value: integer `{}`, expected u64 for key `{}`", i->get(), key));
  return static_cast<std::uint64_t>(i->get());
}

// A string that fails url::parse is reported with the parser's own message after the quoted text.
result<url> read_url(const toml::node& n, std::string_view key) {
  auto s = n.as_string();
  if (!s) return invalid_type(n, "a URL", key);
  auto u = url::parse(s->get());
  if (!u) return error(fmt::format("invalid value: string {}, expected {}", debug_str(s->get()), u.error().message()));
  return *u;
}

result<const toml::table*> read_table(const toml::node& n, std::string_view expected, std::string_view key) {
  if (auto t = n.as_table()) return t;
  return invalid_type(n, expected, key);
}

// Assigns `field` from `node` with `reader`; returns the error, if any.
template <class T, class Reader>
std::optional<error> assign(std::optional<T>& field, const toml::node& node, std::string_view key, Reader reader) {
  // The field is changed only on success, so a failed read leaves the optional as it was.
  auto r = reader(node, key);
  if (!r) return r.error();
  field = std::move(*r);
  return std::nullopt;
}

// Accepts either a bare string ("tcp") or a table with exactly one key whose name is the variant,
// as in `[transport.type.tcp]`; the key's value is never read.
result<transport_type> read_transport_type(const toml::node& n) {
  std::string name;
  if (auto s = n.as_string()) {
    name = s->get();
  } else if (auto t = n.as_table()) {
    if (t->empty()) return error("wanted exactly 1 element, found 0 elements");
    if (t->size() > 1) return error("wanted exactly 1 element, more than 1 element");
    name = std::string(t->begin()->first.str());
  } else {
    return error("wanted string or table");
  }
  if (name == "websocket") return transport_type::websocket;
  if (name == "tcp") return transport_type::tcp;
  if (name == "tls") return transport_type::tls;
  return error(fmt::format("unknown variant `{}`, expected one of {}", name, one_of({"websocket", "tcp", "tls"})));
}

// Each key of [transport.tcp] is optional here; the defaults of tcp_config stand for absent ones.
result<tcp_config> read_tcp(const toml::table& t) {
  tcp_config c;
  for (auto&& [k, v] : t) {
    std::string_view key = k.str();
    if (key == "proxy") {
      auto u = read_url(v, "proxy");
      if (!u) return u.error();
      c.proxy = *u;
    } else if (key == "connect_timeout_secs") {
      auto n = read_u64(v, "connect_timeout_secs");
      if (!n) return n.error();
      c.connect_timeout_secs = *n;
    }
    // Other keys of this table are tolerated and dropped on the next save.
  }
  return c;
}

// Unlike [transport.tcp], an unknown key in [transport.tls] is a hard error.
result<tls_config> read_tls(const toml::table& t) {
  tls_config c;
  for (auto&& [k, v] : t) {
    std::string_view key = k.str();
    std::optional<error> e;
    if (key == "hostname") e = assign(c.hostname, v, key, read_string);
    else if (key == "trusted_root") e = assign(c.trusted_root, v, key, read_string);
    else if (key == "pkcs12") e = assign(c.pkcs12, v, key, read_string);
    else if (key == "pkcs12_password") e = assign(c.pkcs12_password, v, key, read_string);
    else if (key == "danger_ignore_certificate_verification")
      e = assign(c.danger_ignore_certificate_verification, v, key, read_bool);
    else
      return error(fmt::format("unknown field `{}`, expected one of {}", key,
                               one_of({"hostname", "trusted_root", "pkcs12", "pkcs12_password",
                                       "danger_ignore_certificate_verification"})));
    if (e) return *e;
  }
  return c;
}

// The table must hold exactly the `tls` boolean; an empty [transport.websocket] fails with
// "missing field `tls`".
result<websocket_config> read_websocket(const toml::table& t) {
  std::optional<bool> tls;
  for (auto&& [k, v] : t) {
    std::string_view key = k.str();
    if (key != "tls") return error(fmt::format("unknown field `{}`, expected `tls`", key));
    if (auto e = assign(tls, v, key, read_bool)) return *e;
  }
  if (!tls) return error("missing field `tls`");
  return websocket_config{*tls};
}

// tls and websocket start empty, so a file without those sections loads them as absent and the
// writer later omits them.
result<transport_config> read_transport(const toml::table& t) {
  transport_config c;
  c.tls.reset();
  c.websocket.reset();
  bool have_type = false, have_tcp = false;
  for (auto&& [k, v] : t) {
    std::string_view key = k.str();
    if (key == "type") {
      auto r = read_transport_type(v);
      if (!r) return r.error();
      c.transport_type = *r;
      have_type = true;
    } else if (key == "tcp") {
      auto tt = read_table(v, "struct TcpConfig", key);
      if (!tt) return tt.error();
      auto r = read_tcp(**tt);
      if (!r) return r.error();
      c.tcp = *r;
      have_tcp = true;
    } else if (key == "tls") {
      auto tt = read_table(v, "struct TlsConfig", key);
      if (!tt) return tt.error();
      auto r = read_tls(**tt);
      if (!r) return r.error();
      c.tls = *r;
    } else if (key == "websocket") {
      auto tt = read_table(v, "struct WebsocketConfig", key);
      if (!tt) return tt.error();
      auto r = read_websocket(**tt);
      if (!r) return r.error();
      c.websocket = *r;
    } else {
      return error(fmt::format("unknown field `{}`, expected one of {}", key,
                               one_of({"type", "tcp", "tls", "websocket"})));
    }
  }
  // `type` and `tcp` are required, while `tls` and `websocket` stay optional.
  if (!have_type) return error("missing field `type`");
  if (!have_tcp) return error("missing field `tcp`");
  return c;
}

// More parts in one dotted key or table header than any real file has. The TOML
// reader recurses once per part: some tens of thousands (a file of 40 KB) overflow
// the stack.
constexpr std::size_t max_key_parts = 128;

// Scans the text the way the reader will, outside strings and comments, and counts
// the dots of each key, table header or value; a value has at most one (a float or
// a time), so more than max_key_parts - 1 can only be a key too deep to read.
std::optional<error> check_key_depth(std::string_view text) {
  // Tracks which TOML context the scanner is in, so that dots inside strings and comments are not
  // counted.
  enum class in { code, comment, basic, literal, ml_basic, ml_literal } state = in::code;
  std::size_t line = 1, dots = 0;
  // Checks whether `what` starts at position i; substr clamps at the end, so a short tail simply
  // fails to match.
  auto at = [&](std::size_t i, std::string_view what) { return text.substr(i, what.size()) == what; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    switch (state) {
      case in::code:
        if (c == '#') {
          state = in::comment;
        } else if (c == '"') {
          // A triple quote opens a multi-line string; i skips the two extra quotes so they are not
          // read as a closing one.
          state = at(i, "\"\"\"") ? in::ml_basic : in::basic;
          if (state == in::ml_basic) i += 2;
        } else if (c == '\'') {
          state = at(i, "'''") ? in::ml_literal : in::literal;
          if (state == in::ml_literal) i += 2;
        } else if (c == '.') {
          // The 128th dot in one key fails, so a key of 128 parts (127 dots) passes; "a.b.c = 1.5"
          // counts 2, resets at '=', then counts 1 for the float.
          if (++dots >= max_key_parts)
            return error(fmt::format("a key or table header at line {} has more than {} parts", line,
                                     max_key_parts));
        } else if (c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\n') {
          // Any of these characters ends a key or value, so counts never carry from one key to the
          // next.
          dots = 0;
        }
        break;
      case in::comment:
        // A comment runs to the end of its line; the newline also resets the count, as it does in
        // code.
        if (c == '\n') state = in::code, dots = 0;
        break;
      case in::basic:
        // Skips the escaped character, so \" does not end the string.
        if (c == '\\') ++i;
        else if (c == '"' || c == '\n') state = in::code;
        break;
      case in::literal:
        if (c == '\'' || c == '\n') state = in::code;
        break;
      case in::ml_basic:
        if (c == '\\') {
          // A backslash before a newline is a line-ending escape; the line count is bumped here
          // because the newline itself is skipped.
          if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
          ++i;
        } else if (at(i, "\"\"\"")) {
          i += 2;
          while (i + 1 < text.size() && text[i + 1] == '"') ++i;  // quotes just before the end
          state = in::code;
        }
        break;
      case in::ml_literal:
        if (at(i, "'''")) {
          i += 2;
          while (i + 1 < text.size() && text[i + 1] == '\'') ++i;
          state = in::code;
        }
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

result<client_config> deserialize_client_config(std::string_view text) {
  // The depth check runs before toml::parse, so a key too deep to parse never reaches the
  // recursive parser.
  if (auto deep = check_key_depth(text)) return std::move(*deep);
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const auto& e = parsed.error();
    return error(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                             e.source().begin.column, e.description()));
  }
  const toml::table& top = parsed.table();
  client_config c;
  // Required fields are collected into optionals first, so a missing one can be reported by name
  // after the loop.
  std::optional<std::string> agent_id;
  std::optional<url> server;
  std::optional<std::uint64_t> heartbeat;
  std::optional<transport_config> transport;
  for (auto&& [k, v] : top) {
    std::string_view key = k.str();
    std::optional<error> e;
    if (key == "agent_id") e = assign(agent_id, v, key, read_string);
    else if (key == "hwid") e = assign(c.hwid, v, key, read_string);
    else if (key == "server") e = assign(server, v, key, read_url);
    else if (key == "token") e = assign(c.token, v, key, read_string);
    else if (key == "heartbeat_timeout") e = assign(heartbeat, v, key, read_u64);
    else if (key == "one_c_home") e = assign(c.one_c_home, v, key, read_string);
    else if (key == "one_c_platform") {
      // Read inline instead of through assign, because the string must also name one of the four
      // platforms.
      auto s = v.as_string();
      if (!s) return invalid_type(v, "enum OneCPlatform", key);
      auto p = one_c_platform_from_name(s->get());
      if (!p)
        return error(fmt::format("unknown variant `{}`, expected one of {}", s->get(),
                                 one_of({"X64", "X32", "Aarch64", "Arm"})));
      c.one_c_platform = *p;
    } else if (key == "one_c_publish_dir") e = assign(c.one_c_publish_dir, v, key, read_string);
    else if (key == "minecraft_server") e = assign(c.minecraft_server, v, key, read_string);
    else if (key == "minecraft_java_opts") e = assign(c.minecraft_java_opts, v, key, read_string);
    else if (key == "minimize_to_tray_on_close") e = assign(c.minimize_to_tray_on_close, v, key, read_bool);
    else if (key == "minimize_to_tray_on_start") e = assign(c.minimize_to_tray_on_start, v, key, read_bool);
    else if (key == "transport") {
      auto t = read_table(v, "struct TransportConfig", key);
      if (!t) return t.error();
      auto r = read_transport(**t);
      if (!r) return r.error();
      transport = std::move(*r);
    }
    // Unknown keys are skipped; the next save drops them.
    if (e) return *e;
  }
  // Checked in this order, so a file missing both agent_id and server reports only agent_id.
  if (!agent_id) return error("missing field `agent_id`");
  if (!server) return error("missing field `server`");
  if (!heartbeat) return error("missing field `heartbeat_timeout`");
  if (!transport) return error("missing field `transport`");
  c.agent_id = std::move(*agent_id);
  c.server = std::move(*server);
  c.heartbeat_timeout = *heartbeat;
  c.transport = std::move(*transport);
  return c;
}

// ---------------------------------------------------------------- writer

void append_toml_string(std::string& out, std::string_view value) {
  out += '"';
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += ch;
    }
  }
  out += '"';
}

namespace {

class toml_writer {
 public:
  // Rejects invalid UTF-8 before anything is appended, so a failed call adds nothing to the
  // output.
  result<void> string(std::string_view key, std::string_view value) {
    if (!valid_utf8(value)) return error(fmt::format("the value of `{}` is not valid UTF-8", key));
    out_ += key;
    out_ += " = ";
    append_toml_string(out_, value);
    out_ += '\n';
    return {};
  }
  result<void> opt_string(std::string_view key, const std::optional<std::string>& value) {
    if (value) return string(key, std::string_view(*value));
    return {};
  }
  result<void> integer(std::string_view key, std::uint64_t value) {
    // Values above INT64_MAX cannot be read back as TOML integers, so they are refused rather than
    // written.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return error(fmt::format("`{}` = {} is out of range for a TOML integer", key, value));
    out_ += fmt::format("{} = {}\n", key, value);
    return {};
  }
  void boolean(std::string_view key, std::optional<bool> value) {
    // An absent optional bool writes no line at all, and the key then reads back as absent.
    if (value) out_ += fmt::format("{} = {}\n", key, *value ? "true" : "false");
  }
  // The leading blank line only separates sections; TOML ignores it.
  void header(std::string_view name) { out_ += fmt::format("\n[{}]\n", name); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Evaluates the expression once and returns its error from the enclosing function; used only in
// functions whose result type takes an error.
#define QVX_TRY(expr)              \
  do {                             \
    auto r_ = (expr);              \
    if (!r_) return r_.error();    \
  } while (0)

}  // namespace

// All top-level keys are written before the first [transport] header, since TOML assigns any key
// after a header to that table.
result<std::string> serialize_client_config(const client_config& c) {
  toml_writer w;
  QVX_TRY(w.string("agent_id", std::string_view(c.agent_id)));
  QVX_TRY(w.opt_string("hwid", c.hwid));
  QVX_TRY(w.string("server", std::string_view(c.server.href())));
  QVX_TRY(w.opt_string("token", c.token));
  QVX_TRY(w.integer("heartbeat_timeout", c.heartbeat_timeout));
  QVX_TRY(w.opt_string("one_c_home", c.one_c_home));
  // Only one of the four platform names can be written, so this string always reads back through
  // one_c_platform_from_name.
  if (c.one_c_platform) QVX_TRY(w.string("one_c_platform", one_c_platform_name(*c.one_c_platform)));
  QVX_TRY(w.opt_string("one_c_publish_dir", c.one_c_publish_dir));
  QVX_TRY(w.opt_string("minecraft_server", c.minecraft_server));
  QVX_TRY(w.opt_string("minecraft_java_opts", c.minecraft_java_opts));
  w.boolean("minimize_to_tray_on_close", c.minimize_to_tray_on_close);
  w.boolean("minimize_to_tray_on_start", c.minimize_to_tray_on_start);

  const auto& t = c.transport;
  w.header("transport");
  // Indexed by the enum's numeric value, so the array order must match the order of
  // transport_type's enumerators.
  static constexpr std::string_view type_names[] = {"websocket", "tcp", "tls"};
  QVX_TRY(w.string("type", type_names[static_cast<int>(t.transport_type)]));
  // [transport.tcp] is always written, even with no proxy, because the reader requires the tcp
  // table.
  w.header("transport.tcp");
  if (t.tcp.proxy) QVX_TRY(w.string("proxy", std::string_view(t.tcp.proxy->href())));
  QVX_TRY(w.integer("connect_timeout_secs", t.tcp.connect_timeout_secs));
  if (t.tls) {
    w.header("transport.tls");
    QVX_TRY(w.opt_string("hostname", t.tls->hostname));
    QVX_TRY(w.opt_string("trusted_root", t.tls->trusted_root));
    QVX_TRY(w.opt_string("pkcs12", t.tls->pkcs12));
    QVX_TRY(w.opt_string("pkcs12_password", t.tls->pkcs12_password));
    w.boolean("danger_ignore_certificate_verification", t.tls->danger_ignore_certificate_verification);
  }
  if (t.websocket) {
    w.header("transport.websocket");
    w.boolean("tls", t.websocket->tls);
  }
  // The result holds the moved buffer; the writer is not used again.
  return result<std::string>(boost::system::in_place_value, w.take());
}

// ---------------------------------------------------------------- files

namespace {

// Temporary names are "." + target name + this marker + six characters from mkostemp.
constexpr std::string_view temp_marker = ".tmp-";

// A temporary file of a save that never finished (the process was killed or lost
// its power) holds a token; the next save removes it. Ours only: named as
// mkstemp names them for this target, a regular file of this user, and no longer
// locked by its writer, which holds a lock from creation to rename. A file younger
// than a few seconds is left alone too: its writer may not have locked it yet.
void remove_stale_temp_files(const fs::path& dir, const std::string& target_name) {
  // For a target named client.toml the prefix is ".client.toml.tmp-", and candidate names are
  // exactly six alphanumeric characters longer.
  const std::string prefix = "." + target_name + std::string(temp_marker);
  // The directory is opened as a descriptor so that the later fstatat, openat and unlinkat act on
  // this very directory.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  // Names are gathered first and handled after the scan, so unlinking does not disturb the readdir
  // walk.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      continue;
    stale.emplace_back(name);
  }
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : stale) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link with a matching name be judged by the link itself, which
    // then fails the regular-file test.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // Only whole seconds of the modification time are used, so a file counts as stale 10 to 11
    // seconds after its last write.
    if (now - modified < std::chrono::seconds(10)) continue;
    // O_NONBLOCK keeps the open from waiting, and O_NOFOLLOW refuses a name swapped for a link
    // after the fstatat.
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // A failed non-blocking lock means a writer still holds the file, so it is kept.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::unlinkat(dfd, name.c_str(), 0) == 0)
        QVX_DEBUG(log_target, "Removed the stale temporary file {}", debug_str((dir / name).string()));
    }
    ::close(fd);
  }
  ::closedir(d);  // closes dfd
}

// Writes `text` to a temporary file beside `target` (mode 0600, or the mode of the
// file it replaces), flushes it to the device and moves it into place. With
// `exclusive`, an existing target is left alone and the result is false.
result<bool> write_file_atomically(const fs::path& target, std::string_view text, bool exclusive) {
  // A bare file name has an empty parent, so "." is used to keep the temporary file in the same
  // directory and file system as the target.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  remove_stale_temp_files(dir, target.filename().string());
  std::string tmpl =
      (dir / ("." + target.filename().string() + std::string(temp_marker) + "XXXXXX")).string();
  // The command shows only the outermost message: it names the file and why.
  auto failure = [&target](const boost::system::error_code& ec) {
    return file_error("write", target, ec);
  };
  // mkostemp replaces the XXXXXX in place, so tmpl afterwards names the created file, which starts
  // with mode 0600.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return failure(last_error());
  // The caller's last_error() argument is evaluated before the close and unlink here, so errno
  // still belongs to the failing call.
  auto fail = [&](boost::system::error_code ec) -> result<bool> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return failure(ec);
  };
  // Held until the file is renamed or removed: marks it as in use for other savers.
  (void)::flock(fd, LOCK_EX);
  // Only when replacing: the new file takes the old permission bits, setuid, setgid and sticky
  // included, and stays at 0600 otherwise.
  struct stat old {};
  if (!exclusive && ::stat(target.c_str(), &old) == 0) {
    ::fchmod(fd, old.st_mode & 07777);
    if (::geteuid() == 0) (void)::fchown(fd, old.st_uid, old.st_gid);  // keep a user's file theirs
  }
  // write may accept part of the buffer; the loop advances until every byte is written and retries
  // on EINTR.
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data reaches the device before the rename, so the target never names a file with missing
  // contents.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(last_error());
  }
  // The descriptor, and with it the lock, stays open while the temporary name exists;
  // the data is on the device already, so closing it afterwards cannot lose any.
  bool placed = true;
  if (exclusive) {
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting, which is how `exclusive` keeps an
    // existing file.
    if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) {
        placed = false;
      } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system without no-replace renames: a hard link is just as exclusive.
        if (::link(tmpl.c_str(), target.c_str()) != 0) {
          // A target created by someone else meanwhile is not an error: placed becomes false and
          // the temporary name is still removed below.
          if (errno != EEXIST) return fail(last_error());
          placed = false;
        }
      } else {
        // Any other rename failure aborts; fail closes the descriptor and removes the temporary
        // file.
        return fail(last_error());
      }
    }
    ::unlink(tmpl.c_str());
  } else if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    // A plain rename replaces the target in one step, so readers see either the old file or the
    // new one.
    return fail(last_error());
  }
  ::close(fd);
  // Syncing the directory makes the new directory entry itself durable; a failure here is ignored
  // because the file is already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // True when the text became the target, false only when `exclusive` found one already there.
  return placed;
}

// Neither opening nor reading ever blocks for good: a FIFO without a writer opens
// at once, and a source that gives nothing (a FIFO nobody writes, a terminal) ends
// after `idle`. An endless one (/dev/zero) ends at config_file_max.
result<std::string> read_file(const fs::path& path, std::chrono::milliseconds idle = std::chrono::seconds(10)) {
  // O_NONBLOCK makes opening a FIFO without a writer return at once; poll then supplies the
  // waiting, bounded by `idle`.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return error(last_error());
  // Closes the descriptor on every return path, including the early error returns.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // With the default idle of 10 s the timeout is 10000 ms; a poll interrupted by a signal starts
    // a fresh full wait.
    const int polled = ::poll(&ready, 1, static_cast<int>(idle.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return error(last_error());
    if (polled == 0) return error(fmt::format("no data from the file for {} ms", idle.count()));
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // EAGAIN on a non-blocking descriptor just means no data yet, so the loop goes back to poll.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return error(last_error());
    if (n == 0) break;
    // Checked before appending, so the string never grows past config_file_max; the message shows
    // the limit in MiB.
    if (out.size() + static_cast<std::size_t>(n) > config_file_max)
      return error(fmt::format("the file is larger than {} MiB", config_file_max >> 20));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace

result<client_config> default_client_config() {
  client_config c;
  // A new random UUID in its standard text form, so each created file gets its own agent_id.
  c.agent_id = boost::uuids::to_string(boost::uuids::random_generator()());
  auto server = url::parse(default_server_url());
  // The default address itself is checked; the context names it so a bad built-in value is
  // reported clearly.
  if (!server)
    return std::move(server.error()).context(
        fmt::format("The default server address {} is not a valid URL", debug_str(default_server_url())));
  c.server = *server;
  // Default heartbeat timeout; the tray flags are set explicitly, so they are written into the new
  // file rather than left absent.
  c.heartbeat_timeout = 40;
  c.minimize_to_tray_on_close = true;
  c.minimize_to_tray_on_start = false;
  c.transport = transport_config{};
  return c;
}

result<fs::path> resolve_config_path(const std::optional<std::string>& conf) {
  // An explicit --conf path is used exactly as given; no directory is created for it.
  if (conf) return result<fs::path>(boost::system::in_place_value, fs::path(*conf));
  auto base = user_config_dir();
  if (!base) return error("Can't get config_dir");
  fs::path dir = *base / "quorvex";
  struct stat st {};
  // lstat counts any existing entry, even a link or a non-directory, as present, so creation is
  // tried only when nothing is there.
  if (::lstat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return error("Can't create config dir", boost::system::error_code(ec.value(), boost::system::system_category()));
  }
  QVX_DEBUG(log_target, "Config dir: {}", debug_str(dir.string()));
  // The result is <user config dir>/quorvex/client.toml.
  return result<fs::path>(boost::system::in_place_value, dir / "client.toml");
}

result<client_config> load_or_create(const fs::path& path, bool readonly) {
  struct stat st {};
  // The default is created only when writable and when nothing, not even a dangling link, is at
  // the path; any other lstat failure goes straight to reading.
  if (!readonly && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    auto defaults = default_client_config();
    if (!defaults) return defaults.error();
    QVX_DEBUG(log_target, "Creating default config at {}", debug_str(path.string()));
    auto text = serialize_client_config(*defaults);
    if (!text) return std::move(text.error()).context("Failed to serialize the default config");
    // Exclusive, so if another process created the file meanwhile, its file is kept and read below
    // instead of being overwritten.
    auto written = write_file_atomically(path, *text, true);
    if (!written) return std::move(written.error()).context("Failed to write the default config");
  }
  std::string read_context = "Failed to read the config " + debug_str(path.string());
  auto text = read_file(path);
  if (!text) return std::move(text.error()).context(read_context);
  // UTF-8 is checked on the raw text before parsing and reported with the same "Failed to read"
  // context as read errors.
  if (!valid_utf8(*text)) return error("stream did not contain valid UTF-8").context(read_context);
  auto config = deserialize_client_config(*text);
  if (!config)
    return std::move(config.error())
        .context("Configuration is invalid. Please refer to the configuration specification.");
  // These two fields are not in the file: they record where the config came from and whether
  // saving is allowed.
  config->config_path = path;
  config->readonly = readonly;
  return config;
}

result<void> save_config(const client_config& config) {
  // A config loaded read-only is never written, and this counts as success.
  if (config.readonly) {
    QVX_DEBUG(log_target, "Skipping saving the config in readonly mode");
    return {};
  }
  auto text = serialize_client_config(config);
  if (!text) return std::move(text.error()).context("Failed to serialize the config");
  // A symbolic link stays a link: the file it points to is replaced.
  fs::path target = config.config_path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    // weakly_canonical follows the link chain to its final file, which is then replaced while the
    // link itself stays.
    auto resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  auto written = write_file_atomically(target, *text, false);
  if (!written) return written.error();
  return {};
}

// Always replaces: an existing target's permission bits are kept and the write is atomic.
result<void> replace_file(const fs::path& target, std::string_view text) {
  auto written = write_file_atomically(target, text, false);
  if (!written) return written.error();
  return {};
}

result<std::string> read_whole_file(const fs::path& path, std::chrono::milliseconds idle) {
  return read_file(path, idle);
}

// ---------------------------------------------------------------- debug form

namespace {

// Renders optionals in a Some(...) or None style that matches the other debug strings.
std::string opt_str(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_str(*v) + ")" : "None";
}
std::string opt_bool(const std::optional<bool>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
// Secrets go through debug_masked, so the token and pkcs12_password never appear in full in debug
// output.
std::string opt_secret(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_masked(*v)) : "None";
}

std::string debug_transport(const transport_config& t) {
  // Indexed by the enum value, like the writer's table, in the same enumerator order.
  static constexpr std::string_view type_names[] = {"Websocket", "Tcp", "Tls"};
  std::string tcp = fmt::format("TcpConfig {{ proxy: {}, connect_timeout_secs: {} }}",
                                t.tcp.proxy ? "Some(" + debug_url(*t.tcp.proxy) + ")" : "None",
                                t.tcp.connect_timeout_secs);
  std::string tls = "None";
  if (t.tls)
    tls = fmt::format(
        "Some(TlsConfig {{ hostname: {}, trusted_root: {}, pkcs12: {}, pkcs12_password: {}, "
        "danger_ignore_certificate_verification: {} }})",
        opt_str(t.tls->hostname), opt_str(t.tls->trusted_root), opt_str(t.tls->pkcs12),
        opt_secret(t.tls->pkcs12_password), opt_bool(t.tls->danger_ignore_certificate_verification));
  std::string ws = t.websocket ? fmt::format("Some(WebsocketConfig {{ tls: {} }})", t.websocket->tls) : "None";
  return fmt::format("TransportConfig {{ transport_type: {}, tcp: {}, tls: {}, websocket: {} }}",
                     type_names[static_cast<int>(t.transport_type)], tcp, tls, ws);
}

}  // namespace

// Fields appear in the struct's order; token and the tls password are masked and the server is
// rendered by debug_url.
std::string debug_client_config(const client_config& c) {
  return fmt::format(
      "ClientConfig {{ config_path: {}, readonly: {}, agent_id: {}, hwid: {}, server: {}, token: {}, "
      "heartbeat_timeout: {}, one_c_home: {}, one_c_platform: {}, one_c_publish_dir: {}, "
      "minecraft_server: {}, minecraft_java_opts: {}, minimize_to_tray_on_close: {}, "
      "minimize_to_tray_on_start: {}, transport: {} }}",
      debug_str(c.config_path.string()), c.readonly, debug_str(c.agent_id), opt_str(c.hwid), debug_url(c.server),
      opt_secret(c.token), c.heartbeat_timeout, opt_str(c.one_c_home),
      c.one_c_platform ? fmt::format("Some({})", one_c_platform_name(*c.one_c_platform)) : "None",
      opt_str(c.one_c_publish_dir), opt_str(c.minecraft_server), opt_str(c.minecraft_java_opts),
      opt_bool(c.minimize_to_tray_on_close), opt_bool(c.minimize_to_tray_on_start), debug_transport(c.transport));
}

std::string server_url_text(const client_config& config) { return config.server.href(); }

// ---------------------------------------------------------------- machine identifier

namespace {

std::string trim_line(std::string s) {
  // Keeps only the first line, then trims whitespace at both ends, so "abc \n def" becomes "abc".
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  return s;
}

// Also returns nullopt when the file cannot be read or its first line is blank, so callers can
// fall back to another source.
std::optional<std::string> first_line_of(const char* path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto line = trim_line(*text);
  if (line.empty()) return std::nullopt;
  return line;
}

// The processor identifier: on x86 the signature and feature words of CPUID leaf 1
// as 16 upper-case hex digits (EDX then EAX); elsewhere the main ID register as the
// kernel shows it.
std::optional<std::string> processor_id() {
#if defined(__x86_64__) || defined(__i386__)
  // Leaf 1: EAX holds the processor signature and EDX feature flags; edx=0x1 and eax=0x2 give
  // "0000000100000002".
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return std::nullopt;
  return fmt::format("{:08X}{:08X}", edx, eax);
#else
  // On other targets the kernel's text for the register is used as it stands, trimmed to its first
  // line.
  return first_line_of("/sys/devices/system/cpu/cpu0/regs/identification/midr_el1");
#endif
}

// The identifier's key: the program's own, assembled when needed so that the
// bytes never sit in the binary as one constant.
std::array<unsigned char, 8> hwid_key() {
  // Eight bytes from a linear congruential sequence started at a fixed seed; each byte is bits 16
  // to 23 of the next state, so the key is the same on every run.
  std::array<unsigned char, 8> key{};
  std::uint32_t x = 0x51a7c0deu;
  for (auto& b : key) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return key;
}

}  // namespace

// Every fact is required: if any one is missing the function gives nullopt and the caller falls
// back to another identifier.
std::optional<machine_facts> read_machine_facts() {
  machine_facts f;
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  f.os_name = u.sysname;
  // The D-Bus copy of the machine ID is tried first, then /etc/machine-id.
  auto id = first_line_of("/var/lib/dbus/machine-id");
  if (!id) id = first_line_of("/etc/machine-id");
  if (!id) return std::nullopt;
  f.machine_id = *id;
  char host[256] = {};
  // One byte is kept back and the buffer is zero-filled, so the name stays terminated even if the
  // call truncates it.
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  f.host_name = host;
  auto cpu = processor_id();
  if (!cpu) return std::nullopt;
  f.processor_id = *cpu;
  return f;
}

std::string hwid_from_facts(const machine_facts& f) {
  // The facts are joined with no separator; the keyed hash gives 32 bytes, written as 64
  // lower-case hex digits.
  std::string data = f.os_name + f.machine_id + f.host_name + f.processor_id;
  const auto key = hwid_key();
  return hex_lower(hmac_sha256(key, data));
}

std::string get_hwid(const client_config& config) {
  // A hwid in the config always wins; after that the derived value, and finally agent_id when the
  // facts cannot be read.
  if (config.hwid) return *config.hwid;
  auto facts = read_machine_facts();
  if (!facts) return config.agent_id;
  return hwid_from_facts(*facts);
}

}  // namespace qvx::client
