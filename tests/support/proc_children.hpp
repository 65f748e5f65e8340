#pragma once
// What /proc says about this process's children, for tests of process supervision.

#include <chrono>
#include <string>
#include <vector>

namespace qvx::test {

// Every process whose parent is this process, zombies included.
std::vector<int> child_pids();

// Every process of process group `pgid` that has not ended (zombies left out).
std::vector<int> live_processes_in_group(int pgid);

// What is left of process group `pgid` once it has ended or `bound` has passed:
// a group's processes end one by one, a moment apart, after their leader.
std::vector<int> live_processes_in_group_after(int pgid, std::chrono::milliseconds bound);

// The state letter of a process ('Z' for a zombie), or 0 when it does not exist.
char process_state(int pid);

}  // namespace qvx::test
