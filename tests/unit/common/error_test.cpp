/*
 * Checks how an error chain renders: joined on one line with ": ", only the outermost message, or
 * as a report that lists causes under "Caused by:", numbered once there are two or more. It also
 * checks that context keeps the root's system code and adds that code's text as the last chain
 * entry. It checks that with_context wraps only failed results. Last, it checks that debug_str
 * quotes and escapes strings and that debug_masked never shows the value.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace qvx {
namespace {

// Each row checks all three renderings of one chain, from one bare message up to a two-level
// context.
TEST(Error, ChainFormsRenderOutermostFirst) {
  struct row {
    error e;
    std::string joined, outer, report;
  };
  const std::vector<row> rows = {
      {error("Can't get cache dir"), "Can't get cache dir", "Can't get cache dir", "Can't get cache dir"},
      {error("Can't get cache dir").context("Failed to initialize config"),
       "Failed to initialize config: Can't get cache dir", "Failed to initialize config",
       "Failed to initialize config\n\nCaused by:\n    Can't get cache dir"},
      {error("root").context("middle").context("top"), "top: middle: root", "top",
       "top\n\nCaused by:\n    0: middle\n    1: root"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.e.joined(), r.joined);
    EXPECT_EQ(r.e.message(), r.outer);
    EXPECT_EQ(r.e.report(), r.report);
  }
}

TEST(Error, KeepsRootCodeThroughContext) {
  auto code = boost::system::errc::make_error_code(boost::system::errc::permission_denied);
  // The chain holds the two messages plus a third entry with the code's text, so its size is 3.
  error e = error("Can't create log dir", code).context("Failed to initialize config");
  EXPECT_EQ(e.code(), code);
  ASSERT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.chain()[2], "Permission denied (os error 13)");
}

TEST(Error, ResultCarriesValueOrError) {
  // A success passes through untouched and the context text is dropped.
  auto ok = with_context(result<int>(7), "unused");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = with_context(result<int>(error("inner")), "outer");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().joined(), "outer: inner");
  // Reading the value of a failed result throws std::logic_error rather than returning a default.
  EXPECT_THROW((void)bad.value(), std::logic_error);
}

}  // namespace
}  // namespace qvx

#include "common/debug_format.hpp"

namespace qvx {
namespace {

TEST(DebugFormat, QuotesAndEscapes) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"Привет 🙂", "\"Привет 🙂\""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(debug_str(in), want) << want;
  // An empty value reads EMPTY and any other reads MASKED, so the secret itself never appears.
  EXPECT_STREQ(debug_masked(""), "EMPTY");
  EXPECT_STREQ(debug_masked("secret"), "MASKED");
}

}  // namespace
}  // namespace qvx
