#pragma once
// Downloads into the cache, with progress reports and cancellation.

#include "client/config.hpp"
#include "client/download/http_client.hpp"
#include "client/queues.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qvx::client {

struct download_options {
  // A program or a package of programs: fetched only over HTTPS with the server's
  // certificate verified, whatever the configuration's switch says, and redirects
  // kept on HTTPS.
  bool executable = false;
  // Expected SHA-256 of the file, 64 hex digits; checked after the download and
  // against an existing file of the right size before it is trusted.
  std::optional<std::string> sha256;
  // The connect and stall limits of the transfer.
  http_limits limits;
};

// Streams `url` into `path`. Progress (`message`, the bytes template, written/total)
// goes to `progress`, waiting for room: the first at 0, one whenever a chunk makes
// the count of whole KiB grow, the last at the total. An existing file of the
// declared length is kept as it is (no write, no Progress).
//
// Errors: "Failed to GET from '<url>'" and "Failed to get chunk" (a silent or
// trickling peer gives the limit that ended it as the cause: "No connection within
// 30 s", "The transfer stalled: ..."), "HTTP request failed with status: 404 Not
// Found", "Failed to get content length from '<url>'", "Failed to get metadata from
// '<path>'", "Failed to create file '<path>'", "Error while writing to file",
// "Download cancelled" (a Break or Stop arrived on
// `commands`; other messages there are dropped), "Command channel closed", and for
// program downloads a refused plain-HTTP URL or a digest mismatch (the file is then
// deleted). A URL's password never appears in logs or errors.
//
// The transfer itself runs on the blocking pool; `commands` is watched by a helper
// task that ends before this returns. Whatever happens after the file is created,
// it is left as it stands (a partial file stays), except after a digest mismatch.
// Cancelling the awaiting coroutine stops the transfer at its next step; the
// partial file stays.
boost::asio::awaitable<result<void>> download_file(std::string url, std::filesystem::path path,
                                                   std::string message, shared_config_ptr config,
                                                   plugin_command_receiver& commands, progress_sender progress,
                                                   download_options options = {});

}  // namespace qvx::client
