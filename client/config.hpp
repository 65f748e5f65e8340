#pragma once
// The agent's settings and login, kept in `client.toml`: the record, where the file
// lies, reading it (strictly, with the reader's error chain), writing it back in
// field order, and the debug form that never shows a secret.

#include "common/error.hpp"
#include "common/transport/transport_config.hpp"
#include "common/url.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qvx::client {

enum class one_c_platform { x64 = 0, x32 = 1, aarch64 = 2, arm = 3 };

// "X64", "X32", "Aarch64", "Arm": the file's and the debug form's names.
std::string_view one_c_platform_name(one_c_platform p) noexcept;
// Exact, case-sensitive match of those names.
std::optional<one_c_platform> one_c_platform_from_name(std::string_view name) noexcept;

struct client_config {
  std::filesystem::path config_path;  // where save_config writes; not stored
  bool readonly = false;              // true: the file is never written; not stored
  std::string agent_id;
  std::optional<std::string> hwid;  // replaces the computed machine identifier
  url server;
  std::optional<std::string> token;
  std::uint64_t heartbeat_timeout = 40;  // seconds; 0 = no limit
  std::optional<std::string> one_c_home;
  std::optional<client::one_c_platform> one_c_platform;
  std::optional<std::string> one_c_publish_dir;
  std::optional<std::string> minecraft_server;
  std::optional<std::string> minecraft_java_opts;
  std::optional<bool> minimize_to_tray_on_close;
  std::optional<bool> minimize_to_tray_on_start;
  transport_config transport;

  bool operator==(const client_config&) const = default;
};

// The one record that every task shares, behind a read-write lock. Writers change
// the record and call save_config before they let go of the lock.
class shared_config {
 public:
  explicit shared_config(client_config c) : config_(std::move(c)) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const client_config&>(config_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(config_);
  }
  client_config snapshot() const {
    std::shared_lock lock(mutex_);
    return config_;
  }

 private:
  mutable std::shared_mutex mutex_;
  client_config config_;
};
using shared_config_ptr = std::shared_ptr<shared_config>;

// A fresh record: new agent_id, the default server, the default transport.
// Fails only when the default server address is not a URL.
result<client_config> default_client_config();

// The `--conf` path as given, or <config dir>/quorvex/client.toml (the directory is
// created). Errors: "Can't get config_dir", "Can't create config dir".
result<std::filesystem::path> resolve_config_path(const std::optional<std::string>& conf);

// Creates the file with defaults when nothing is at `path` (unless `readonly`),
// then reads it. The first creation never replaces a file that appeared meanwhile.
result<client_config> load_or_create(const std::filesystem::path& path, bool readonly);

// Writes the whole record to config_path atomically (temporary file, fsync,
// rename), keeping an existing file's mode; new files get 0600. A failed save
// leaves the old file as it was. With `readonly` it does nothing.
result<void> save_config(const client_config& config);

// Replaces `target` with `text` the way save_config does (temporary file, fsync,
// rename): a new file gets mode 0600, an existing one keeps its mode and owner.
result<void> replace_file(const std::filesystem::path& target, std::string_view text);
// The most bytes a configuration file may hold; a real one is under 1 KiB.
inline constexpr std::size_t config_file_max = 4 << 20;
// The whole file, at most config_file_max bytes, waiting at most `idle` for data
// (a FIFO, a terminal). Errors: the system's; "the file is larger than 4 MiB"; "no
// data from the file for N ms".
result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::chrono::milliseconds idle = std::chrono::seconds(10));

// The file's text, keys in field order; fails for values TOML cannot hold.
result<std::string> serialize_client_config(const client_config& config);

// `value` as a TOML basic string, quotes included, appended to `out`.
void append_toml_string(std::string& out, std::string_view value);
// Reads the file's text; errors are the reader's ("missing field `server`", ...).
result<client_config> deserialize_client_config(std::string_view text);

// "ClientConfig { config_path: ..., token: Some(MASKED), ... }"
std::string debug_client_config(const client_config& config);

// The configured hwid, or the HMAC-SHA-256 of the machine facts in lower-case hex;
// the agent_id when a fact cannot be read.
std::string get_hwid(const client_config& config);

// The four machine facts behind get_hwid, in their fixed text forms; nullopt when
// one cannot be read. These forms are frozen: changing one changes every
// identifier the agent has reported. The digest is over the four texts
// concatenated in this order, without separators.
struct machine_facts {
  std::string os_name;       // uname(2) sysname, e.g. "Linux"
  std::string machine_id;    // /var/lib/dbus/machine-id, else /etc/machine-id: first line,
                             // surrounding white space removed; empty counts as unreadable
  std::string host_name;     // gethostname(2) as it is
  std::string processor_id;  // x86: CPUID leaf 1, EDX then EAX as 16 upper-case hex digits
                             // ("BFEBFBFF000906EA"); elsewhere the first line of
                             // /sys/devices/system/cpu/cpu0/regs/identification/midr_el1
};
std::optional<machine_facts> read_machine_facts();
std::string hwid_from_facts(const machine_facts& facts);

// The server URL in its standard serialization.
std::string server_url_text(const client_config& config);

}  // namespace qvx::client
