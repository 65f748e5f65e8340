#pragma once
// `qvx report`: packs the logs and the redacted configuration into a zip archive,
// uploads it to the support service in the name of the logged-in account, and
// deletes the archive again.

#include "client/cli.hpp"
#include "client/config.hpp"
#include "client/download/http_client.hpp"
#include "common/error.hpp"
#include "common/url.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

inline constexpr std::string_view report_log_target = "quorvex_client::report";

struct report_metadata {
  std::string version;
  std::string platform;
  std::string agent_id;
  std::string hwid;
  std::string server;  // the server URL, its password masked
  std::optional<std::string> message;
};

// "version: ...\nplatform: ...\n...message: ...\n"; an absent message leaves the
// last line empty after "message: ".
std::string report_metadata_text(const report_metadata& m);

// The configuration file's text with every secret replaced by "***REDACTED***":
// values under keys containing "token", "password" or "secret" (ASCII case
// ignored, whole value, tables and arrays included), a `proxy` that carries a
// password or cannot be parsed, and the password of a `server` URL. Errors are the
// reasons the archive gives for leaving the file out: "Failed to parse the config
// as TOML", "Failed to serialize the redacted config".
result<std::string> redacted_config_text(std::string_view toml_text);

// `url` with the password of its user-info replaced by "***REDACTED***".
std::string redact_server_url(const url& u);

// The agent's log files in `dir`, sorted by name: regular files (links followed)
// whose UTF-8 name begins with "client.log". A missing directory gives none.
// Error: "Failed to read the log dir <dir>".
result<std::vector<std::filesystem::path>> report_log_files(const std::filesystem::path& dir);

// Writes the archive to `archive`, a new file (mode 0600, never an existing one):
// "metadata.txt", "client.toml" (redacted) or "client.toml.omitted" (why), then
// "logs/<name>" per log file; all Deflate with one UTC modification time. The
// archive is assembled in memory and written once. On error the caller removes
// the file if it was created (`created` tells).
result<void> build_report_archive(const std::filesystem::path& archive, const report_metadata& metadata,
                                  const std::filesystem::path& config_path,
                                  const std::vector<std::filesystem::path>& logs, bool& created);

// The server URL joined with "api/contact/report/" as a relative reference:
// "/" -> "/api/contact/report/", "/base/" -> "/base/api/contact/report/", "/base" ->
// "/api/contact/report/". Error: "Failed to build the report URL".
result<url> report_url(const url& server);

// POSTs the archive as a multipart form with "Authorization: Token <token>".
// 2xx: success; 413: the `report-too-large` text; other statuses: `report-failed`
// with the status and the response body. Errors of the exchange: "Failed to send
// the report to <url>" (password masked).
result<void> upload_report(const std::filesystem::path& archive, std::string_view token, const url& server,
                           const report_metadata& metadata, const http_client& client);

// The whole command. Blocking (file work and the upload run on the calling
// thread). No token: `report-not-logged-in` with nothing written; a token with a
// line break is refused before anything is written or sent. The archive is removed
// on every path once created.
result<void> send_report(const std::optional<std::string>& message, const shared_config& config,
                         http_limits limits = {});

// `report` as the dispatcher runs it: send_report, then the `report-sent` line on
// standard output.
result<void> run_report_command(const report_args& args, const shared_config& config);

}  // namespace qvx::client
