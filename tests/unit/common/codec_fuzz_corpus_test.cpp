// Replays the decoder's fuzz corpus through the same round-trip property as the
// libFuzzer target, so every build checks it without clang.
#include "tests/fuzz/roundtrip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace qvx::fuzz {
namespace {

TEST(CodecFuzzCorpus, EveryInputRoundTrips) {
  namespace fs = std::filesystem;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(QVX_FUZZ_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    EXPECT_EQ(decode_roundtrip_fault(input), "") << entry.path().filename();
    ++files;
  }
  EXPECT_GT(files, 10) << "corpus missing in " << QVX_FUZZ_CORPUS_DIR;
}

}  // namespace
}  // namespace qvx::fuzz
