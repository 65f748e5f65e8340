/*
 * Makes a uniquely named directory under the system temp path and removes it recursively on
 * destruction.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvx::test {

namespace fs = std::filesystem;

temp_dir::temp_dir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the trailing XXXXXX in place, which is why it gets the string's writable
  // buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
  path = tmpl;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path, ec);
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qvx::test
