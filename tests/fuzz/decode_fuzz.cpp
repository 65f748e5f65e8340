// libFuzzer target: decode -> encode -> decode must round-trip whatever decodes.
#include "tests/fuzz/roundtrip.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = qvx::fuzz::decode_roundtrip_fault({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "decode round trip: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
