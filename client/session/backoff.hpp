#pragma once
// The delay before the next connection attempt: exponential with randomisation,
// without a limit on attempts, and the debug text of a duration for the retry line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qvx::client {

class reconnect_backoff {
 public:
  static constexpr std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(500);
  static constexpr double multiplier = 3.0;
  static constexpr double randomization_factor = 0.2;
  static constexpr std::chrono::nanoseconds max_interval = std::chrono::seconds(60);

  // A uniformly distributed fraction in [0, 1).
  using random_source = std::function<double()>;

  // `random` defaults to 53 bits of a per-thread generator scaled by 2^-53.
  explicit reconnect_backoff(random_source random = {});

  // The next delay: within 20 % of the current interval (not clipped to the
  // maximum), after which the interval grows threefold up to the maximum.
  std::chrono::nanoseconds next();
  void reset() noexcept { current_ns_ = static_cast<double>(initial_interval.count()); }
  std::chrono::nanoseconds current_interval() const noexcept {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(current_ns_));
  }

 private:
  random_source random_;
  double current_ns_;
};

// A fraction from the calling thread's generator, as the default source draws it.
double thread_random_fraction();

// The debug form of a duration: the value in the largest of s, ms, µs, ns in which
// it is at least 1, with its non-zero fractional digits ("1.5s", "523.4ms", "12µs",
// "0ns").
std::string debug_duration(std::chrono::nanoseconds d);

}  // namespace qvx::client
