#pragma once

namespace qvx::client {
// The agent's version, as the hello and `-V` report it.
extern const char* const version;
// The version with its build stamp and channel, as `--version` reports it.
extern const char* const long_version;
}  // namespace qvx::client
