#pragma once

#include <string_view>

namespace qvx {

// Writes all of `data` to `fd`, retrying after EINTR. Gives up quietly on any other
// failure (a closed pipe, a full disk): most callers have nowhere left to report
// it. A failure on standard output other than a closed pipe is remembered, so that
// the command can end as failed instead of claiming a result nobody got.
void write_all(int fd, std::string_view data) noexcept;

// The errno of the first failed write to standard output other than EPIPE; 0: none.
int stdout_write_error() noexcept;

}  // namespace qvx
