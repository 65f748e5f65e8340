#include "common/lazy_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LazyLibrary, OpensOnceAndGivesItsFunctions) {
  qvx::lazy_library zlib{"libz.so.1"};
  ASSERT_TRUE(zlib.open());
  ASSERT_TRUE(zlib.open());
  auto version = reinterpret_cast<const char* (*)()>(zlib.function("zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
  EXPECT_EQ(reinterpret_cast<void*>(version), zlib.function("zlibVersion"));
}

TEST(LazyLibrary, MissingLibraryIsAnErrorWithTheLoadersReason) {
  qvx::lazy_library missing{"libqvx-no-such-library.so.7"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = missing.open();
    ASSERT_FALSE(opened);
    ASSERT_EQ(opened.error().chain().size(), 2u);
    EXPECT_EQ(opened.error().message(), "Failed to load libqvx-no-such-library.so.7");
    EXPECT_NE(opened.error().chain()[1].find("libqvx-no-such-library.so.7"), std::string::npos)
        << opened.error().chain()[1];
  }
}

// A forwarder has no way to report a failure to its caller: a library of the
// installation that is missing, or lacks a function, stops the program with a
// line that says which.
TEST(LazyLibraryDeathTest, BrokenInstallationStopsWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qvx::lazy_library zlib{"libz.so.1"};
        zlib.function("qvx_no_such_function");
      },
      "Failed to load libz.so.1: no function qvx_no_such_function");
  EXPECT_DEATH(
      {
        qvx::lazy_library missing{"libqvx-no-such-library.so.7"};
        missing.function("anything");
      },
      "Failed to load libqvx-no-such-library.so.7: .*libqvx-no-such-library.so.7");
}

}  // namespace
