/*
 * Computes randomized, growing reconnect delays and formats durations for debug logs. A
 * reconnect_backoff holds its current interval in nanoseconds: next() draws a delay around it from
 * the random source, then grows the interval toward the maximum. debug_duration picks the largest
 * of s, ms or µs that fits.
 */
#include "client/session/backoff.hpp"

#include <random>

namespace qvx::client {

// Takes the top 53 bits of a per-thread generator and scales them by 2^-53, giving a double in [0,
// 1).
double thread_random_fraction() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

reconnect_backoff::reconnect_backoff(random_source random)
    : random_(random ? std::move(random) : random_source(thread_random_fraction)),
      current_ns_(static_cast<double>(initial_interval.count())) {}

std::chrono::nanoseconds reconnect_backoff::next() {
  const double c = current_ns_;
  const double delta = randomization_factor * c;
  const double low = c - delta;
  const double high = c + delta;
  const double r = random_();
  // With c 100 and a factor of 0.5, low is 50 and high is 150, so the delay falls in [50, 151).
  const double delay = low + r * (high - low + 1);
  const double max = static_cast<double>(max_interval.count());
  // Comparing with max / multiplier first keeps the interval from ever exceeding max.
  current_ns_ = c >= max / multiplier ? max : c * multiplier;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(delay));
}

namespace {

// `whole` units and `frac` parts of `unit`, with the fraction's non-zero digits.
std::string decimal(std::uint64_t whole, std::uint64_t frac, std::uint64_t unit, const char* suffix) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string digits;
    // Emits one digit per decimal place of unit, so leading zeros stay: 5'000'000 ns of a second
    // gives "005".
    for (std::uint64_t u = unit / 10; u > 0; u /= 10) {
      digits.push_back(static_cast<char>('0' + frac / u));
      frac %= u;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += suffix;
  return out;
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  // 1'500'000'000 ns gives whole 1 and fraction 500000000, which is trimmed to "1.5s"; a negative
  // duration prints "0ns".
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  return std::to_string(ns) + "ns";
}

}  // namespace qvx::client
