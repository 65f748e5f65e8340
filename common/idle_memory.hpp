#pragma once

#include <cstddef>

namespace qvx {

// Gives back what a long idle stretch does not need: freed heap, and the resident
// pages of the read-only parts of the executable and its libraries (code and
// constants of start-up, option parsing, the TLS handshake). Those pages stay in
// the page cache and come back on their next use. Call it at a quiet point.
void release_idle_memory() noexcept;

// The read-only part of the above alone: the bytes whose pages were let go (0 when
// skipped, e.g. under a debugger, whose breakpoints live in private copies of them).
std::size_t release_read_only_pages() noexcept;

}  // namespace qvx
