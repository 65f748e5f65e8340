#pragma once

namespace qvx::client {
// The agent's version, as the hello and `--version` report it.
extern const char* const version;
}  // namespace qvx::client
