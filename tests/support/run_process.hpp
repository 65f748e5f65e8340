#pragma once
// Runs a program to its end with a given environment, collecting both outputs.
// For tests that drive the built qvx binary.

#include <string>
#include <vector>

namespace qvx::test {

struct process_result {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

// `env` entries are "NAME=value"; nothing else is inherited. Standard input is
// /dev/null. A program still running after a minute is killed (status 137).
process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env);

}  // namespace qvx::test
