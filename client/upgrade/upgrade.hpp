#pragma once
// Self-upgrade: which package the running system takes, where it is downloaded
// from, and the checks on what the server asks for. perform_upgrade itself is
// declared with the session's handlers (client/session/handlers.hpp).

#include "common/error.hpp"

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

}  // namespace qvx::client
