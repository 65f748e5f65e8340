#pragma once
// Extraction of zip archives (web-server packages, upgrade packages) with progress.

#include "client/queues.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace qvx::client {

// Extracts every entry of `zip_path` below `target` (created when missing), named
// by zip_entry_relative_path with `strip_components`. Entries that would land
// outside `target` are refused with a WARN line and skipped. Files are written
// without following a symbolic link anywhere below `target`; a file's directory must
// exist (made by an earlier directory entry). Only names and data are taken: no
// modes, times, owners or links.
//
// Progress (`message`, the files template, entries/total) goes to `progress`,
// waiting for room: at 0, after each extracted entry whose position is a multiple
// of 100, and at the end.
//
// Errors: the system error of opening the archive; the reader's error for a file
// that is not a zip archive; "Failed to create dir '<target>'"; "Failed to get file
// from archive" (encrypted entry, unsupported method); "unzip failed to create dir
// '<dest>'"; "unzip failed to create file '<dest>'"; "unzip failed to copy file"
// (read, decompression, checksum or write fault). The first error ends the
// extraction; what was extracted before it stays, a partial file included.
//
// An entry whose data runs past its declared size is refused: "unzip failed to
// copy file", its cause naming the entry; what was written of it stays.
//
// With `commands`, a Break or Stop there ends the extraction with "Unpacking
// cancelled" and a closed queue with "Command channel closed", both seen between
// 8 KiB pieces of an entry; other messages are dropped. A helper task watches the
// queue and ends before this returns.
//
// The file work runs on the blocking pool in batches between progress reports.
// Cancelling the awaiting coroutine stops it after the current batch.
boost::asio::awaitable<result<void>> unzip_file(std::filesystem::path zip_path, std::filesystem::path target,
                                                std::string message, progress_sender progress,
                                                std::size_t strip_components = 0,
                                                plugin_command_receiver* commands = nullptr);

}  // namespace qvx::client
