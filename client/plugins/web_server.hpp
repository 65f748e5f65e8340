#pragma once
// The web server that the WebDAV and 1C plugins run: which build to download, its
// installation into the cache (once, whichever endpoint asks first), and one
// server process per publication, configured from a built-in template.
//
// Files of one publication live in the plugin's instance directory (the cache
// subfolder "webdav" or "1c"): "<guid>.conf" (written here), "<guid>.pid" (written
// by the server) and "<guid>.lock" (the WebDAV lock database). Run by root, the
// server answers requests as the user of its "User" directive, who cannot reach
// root's cache: the lock database then lives in a folder of that user's own, mode
// 0700, one per publication, below /run/quorvex.

#include "client/config.hpp"
#include "client/plugins/plugin.hpp"
#include "client/process/subprocess.hpp"
#include "client/queues.hpp"
#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qvx::client {

inline constexpr std::string_view httpd_log_target = "quorvex_client::plugins::httpd";

// One downloadable build of the web server.
struct httpd_package {
  std::string onec_root;  // where the 1C plugin looks for the platform by default
  std::string zip_name;   // the archive's name below the server's "download/"
  std::string folder;     // the cache subfolder it is unpacked into: the server root
  bool operator==(const httpd_package&) const = default;
};

// The builds by processor family: X64, Aarch64 and Arm (none for X32). Built on
// first use; read-only afterwards.
const std::unordered_map<one_c_platform, httpd_package>& httpd_packages();

// The X64 build, whatever the machine: the one WebDAV always runs.
httpd_package webdav_httpd_package();

// The built-in configuration templates: WebDAV with LF line ends, 1C with CR LF.
std::string_view httpd_conf_webdav() noexcept;
std::string_view httpd_conf_onec() noexcept;

// True when an endpoint guid may name files and folders: ASCII letters, digits,
// "_" and "-", at least one.
bool is_guid_text(std::string_view guid) noexcept;

// What start_httpd puts into a template.
struct httpd_template_values {
  std::string publish_dir;  // [[PUBLISH_DIR]]
  std::string server_root;  // [[SRVROOT]]
  std::string port;         // [[PORT]]
  std::string pid_file;     // [[PID_FILE]]
  std::string lock_file;    // [[LOCK_FILE]]
  // [[IS_LINUX]] always becomes the empty text, which activates the unixd line.
};

// Refuses a value that would change what the configuration says rather than be
// part of one quoted argument: a double quote, a backslash or any control
// character (CR, LF and NUL included), "${" (the server expands it), and text that
// is not valid UTF-8. `what` names the value in the error ("folder", "server
// root", ...).
result<void> check_httpd_config_value(std::string_view what, std::string_view value);

// Every [[PUBLISH_DIR]], [[SRVROOT]], [[PORT]], [[PID_FILE]], [[LOCK_FILE]] and
// [[IS_LINUX]] replaced in one pass over the template: a value is never searched
// for markers itself, so a folder whose name looks like a marker stays as it is.
// Other text, line ends included, is kept byte for byte. Errors: a value refused by
// check_httpd_config_value.
result<std::string> fill_httpd_template(std::string_view template_text, const httpd_template_values& values);

// Stops the server a previous run of this publication left behind, going by its
// process-id file. Only a positive id whose process is this publication's web
// server gets SIGTERM: a web server started from `server_root` (its executable, or
// else the program of its command line, lies in that directory) whose command line
// names `conf_file`. Every publication shares the server root, so a reused id that
// now belongs to another publication's server, or to a stranger, is left alone.
// The file is removed afterwards, except when it cannot be read or parsed. Never
// fails: every problem is a log line. Does not wait for the old process to end.
void stop_stale_httpd(const std::filesystem::path& pid_file, const std::filesystem::path& server_root,
                      const std::filesystem::path& conf_file);

// Installs `package` once: downloads "<server URL>download/<zip_name>" into the
// cache's "download" folder over verified HTTPS, unpacks it without its top folder
// into the server root, makes bin/httpd executable and writes the marker last.
// Installations run one at a time in the process; with the marker present nothing
// is done. Progress goes to `progress`; a Break on `commands` (or its closing)
// stops the download.
// Errors, each the localised context over its cause: downloading, unpacking,
// setting permissions, creating the marker; the cache directory's own errors.
// No marker is left by a failure, so the next setup tries again. Cancelled: the
// download or extraction stops at its next step; the lock is released.
boost::asio::awaitable<result<void>> setup_httpd(httpd_package package, shared_config_ptr config,
                                                 plugin_command_receiver& commands, progress_sender progress);

// Starts the web server for `endpoint`: stops a stale instance (stop_stale_httpd),
// takes a free port, fills `template_text` (publishing `publish_dir`) into
// "<instance>/<guid>.conf" and runs "<root>/bin/httpd -X -f <conf>" supervised, with
// LD_LIBRARY_PATH set to "<root>/lib". `name` is the instance directory's cache
// subfolder. The handle's port is where the server will listen.
// Run as root, the lock database's folder is made for the server's user (when
// that fails, a WARN line and the instance directory) below /run/quorvex, which is
// made, or put right when found otherwise, root's with mode 0755 whatever the
// umask; a lock folder or a published folder that user cannot reach (or change)
// is reported with a WARN line.
// Errors: an endpoint guid unfit for a file name; a refused folder or path
// (check_httpd_config_value); the cache directory's errors; the localised
// contexts for finding a free port and writing the configuration.
boost::asio::awaitable<result<subprocess_handle>> start_httpd(httpd_package package,
                                                              const proto::server_endpoint& endpoint,
                                                              std::string template_text, std::string name,
                                                              std::string publish_dir, progress_sender progress);

}  // namespace qvx::client
