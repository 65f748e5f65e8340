/*
 * Defines the two version strings that the command line prints.
 */
#include "client/build_info.hpp"

namespace qvx::client {
const char* const version = "3.5.1056";
const char* const long_version = "3.5.1056-20260831165424-stable";
}  // namespace qvx::client
