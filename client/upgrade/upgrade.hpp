#pragma once
// Self-upgrade: which package the running system takes, where it is downloaded
// from, the checks on what the server asks for, and the upgrade itself.

#include "client/config.hpp"
#include "client/queues.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

enum class package_type { gui, cli, rpm, deb };

// The package addresses of one processor architecture.
struct platform_downloads {
  std::optional<std::string> gui;
  std::optional<std::string> cli;
  std::optional<std::string> rpm;
  std::optional<std::string> deb;
};

struct os_downloads {
  std::string name;  // "macOS", "Windows", "Linux", "Android"
  std::vector<std::pair<std::string, platform_downloads>> architectures;
};

inline constexpr std::string_view upgrade_channel = "stable";

// "<server URL>download/<channel>/".
std::string download_base(std::string_view server_url_text, std::string_view channel = upgrade_channel);

// Every operating system with its architectures' packages of `version`.
std::vector<os_downloads> download_table(std::string_view base, std::string_view version,
                                         std::string_view channel = upgrade_channel);

// The address of the package of `type` for `os` (matched in lower case) and
// `arch`. Errors: "Failed to get OS downloads" over "Unsupported OS: <os>";
// "Unsupported architecture <arch> for OS <os>"; "<TYPE> download not available for
// this platform".
result<std::string> package_url(const std::vector<os_downloads>& table, std::string_view os,
                                std::string_view arch, package_type type);

// The running system as the table names it: "linux" and the build's architecture.
std::string_view running_os() noexcept;
std::string_view running_arch() noexcept;

// The file extension of the package at `url`: ".zip", ".tar.gz" (also for ".gz"
// and for a name without one), ".deb", ...
std::string package_extension(std::string_view url);

// A version the server names must be usable as a file-name and URL part: only
// ASCII letters, digits, '.', '_' and '-', and not "." or "..".
result<void> check_version_text(std::string_view version);

// Cli, unless `gui`: then Deb where dpkg is on `path_env` (the PATH value), Rpm
// where rpm is, Cli otherwise.
package_type choose_package_type(bool gui, const char* path_env);

// Whether the update script can put a new version in the place of `exe`: it
// copies it beside `exe` and renames it over, so the folder must let this
// process create and replace entries. Error: what stands in the way ("Cannot
// replace the executable <exe>: ...").
result<void> check_replaceable(const std::filesystem::path& exe);

// Whether `exe` runs here: started with "--version", it must end with status 0
// within `limit` and print the agent's version line ("quorvex-client ...").
// Errors: "The downloaded executable does not run: ..." with what it did instead.
// Blocking.
result<void> verify_executable(const std::filesystem::path& exe, std::chrono::milliseconds limit);

// The folder of one hand-over, "<updates>/<pid>_<seconds>" (a further "_<n>" when
// taken), created empty with mode 0700. Entries of `updates` older than an hour are
// removed first, but the newest ten logs are kept: no hand-over still uses them.
result<std::filesystem::path> make_handover_folder(const std::filesystem::path& updates);

// Replaces the running agent with `version`: checks that the executable can be
// replaced, downloads the package of the running system (verified HTTPS only) into
// a folder of its own below the cache folder "updates", unpacks it, checks that the
// new executable runs, and hands over to an update script (update_script.hpp),
// after which the process exits with status 0; this returns only when something
// failed, the whole cause then logged.
// Download and unpacking progress goes to `events`; a Break or Stop on `commands`
// cancels the download or the unpacking. The loop that calls it waits meanwhile.
//
// Errors (outermost): "Refusing to upgrade to version ..." (a version that cannot
// name a file), check_replaceable's, the cache folder's, the table's ("Unsupported
// architecture ..."), "Failed to download update (<url>)", "Failed to unpack
// tar.gz update", "Failed to unpack zip update", "Unknown file format: <path>",
// "The update holds no executable at <path>", verify_executable's, and those of
// launch_update_script. The agent keeps running the old version after any of them.
boost::asio::awaitable<result<void>> perform_upgrade(std::string version, shared_config_ptr config,
                                                     command_receiver& commands, const event_sender& events,
                                                     bool gui);

}  // namespace qvx::client
