#pragma once
// The reconnect loop with its clock, sleep, random source and session timing
// replaceable, for tests and benchmarks.

#include "client/session/backoff.hpp"
#include "client/session/client_state.hpp"
#include "client/session/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace qvx::client {

struct reconnect_hooks {
  // Monotonic clock; default: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits for a delay; default: a timer on the calling coroutine's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  // The backoff's random fraction; default: the per-thread generator.
  reconnect_backoff::random_source random;
  session_tuning tuning;
  // Called with the task's state before each session (tests look at the maps).
  std::function<void(client_state&)> before_session;
};

boost::asio::awaitable<result<void>> reconnect_loop_with(session_options options, shared_config_ptr config,
                                                         command_receiver commands, event_sender events,
                                                         reconnect_hooks hooks);

}  // namespace qvx::client
