#pragma once
// A temporary directory that is removed with everything in it when the test ends,
// and a whole-file read for checking what the code under test wrote.

#include <filesystem>
#include <string>
#include <string_view>

namespace qvx::test {

class temp_dir {
 public:
  explicit temp_dir(std::string_view prefix = "qvx-test");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  std::filesystem::path path;
};

// The file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& file);

}  // namespace qvx::test
