// libFuzzer target: the zip entry name rules. Whatever the name, an extracted path
// is relative, has no empty, "." or ".." part, and never starts with "/".
#include "tests/fuzz/zip_names_check.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = qvx::fuzz::zip_name_fault({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "zip name: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
