#pragma once

#include <string_view>

namespace qvx {

// Writes all of `data` to `fd`, retrying after EINTR. Gives up quietly on any other
// failure (a full pipe, a closed stream, a full disk): its callers have nowhere
// left to report it.
void write_all(int fd, std::string_view data) noexcept;

}  // namespace qvx
