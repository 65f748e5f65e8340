#pragma once

#include <cstdint>
#include <span>

namespace qvx {

// Fills `out` from the kernel's CSPRNG (getrandom, /dev/urandom where the system
// call is missing). False when neither gave the bytes; `out` is then unspecified.
// Blocks only while the kernel's generator is not yet seeded, early at boot.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out) noexcept;

}  // namespace qvx
