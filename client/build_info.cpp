#include "client/build_info.hpp"

namespace qvx::client {
const char* const version = "0.1.0";
}  // namespace qvx::client
