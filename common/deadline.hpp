#pragma once
// Deadlines from durations the user configures. A count of seconds can be far
// larger than the steady clock can add (its nanoseconds end near 292 years): such
// a limit saturates and never comes, where a wrapped sum would lie in the past and
// come at once.

#include <chrono>
#include <cstdint>

namespace qvx {

// `seconds` as a duration of the steady clock; a count too large for it gives the
// clock's largest duration.
inline std::chrono::steady_clock::duration saturating_seconds(std::uint64_t seconds) noexcept {
  using duration = std::chrono::steady_clock::duration;
  constexpr auto most = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration::max()).count());
  if (seconds >= most) return duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// `from + limit` (limit not negative), or the clock's last instant when the sum
// would pass it.
inline std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point from,
                                                                 std::chrono::steady_clock::duration limit) noexcept {
  using time_point = std::chrono::steady_clock::time_point;
  if (limit >= time_point::max() - from) return time_point::max();
  return from + limit;
}

}  // namespace qvx
