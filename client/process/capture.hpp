#pragma once
// Runs a short program to its end on the calling thread and keeps what it wrote:
// for tools whose answer is their output (systemctl, which), where the async
// supervision of client/process/subprocess.hpp would be more than is needed.

#include "client/process/child.hpp"
#include "common/error.hpp"

#include <string>

namespace qvx::client {

struct captured_run {
  exit_status status;
  std::string out;
  std::string err;
};

// Starts `request`, reads its stdout and stderr to their end and reaps it.
// Blocking; no time limit. Errors: the program could not be started (the system
// error, a missing program included), or reading or waiting failed.
result<captured_run> run_captured(const spawn_request& request);

}  // namespace qvx::client
