/*
 * Tests how zip entry names become relative paths, which names count as directories, and that
 * saved fuzz inputs break no path rule. zip_entry_relative_path strips leading components and
 * returns a verdict of extract, skip or refuse, along with the path that remains.
 */
#include "client/download/zip_names.hpp"
#include "tests/fuzz/zip_names_check.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace qvx::client {
namespace {

TEST(ZipNames, NameAndStripTable) {
  using v = zip_name_verdict;
  struct row {
    std::string name;
    std::size_t strip;
    v verdict;
    std::string relative;
  };
  // Stripping happens before the checks, so a leading "..", "/" or "." can be stripped away. A
  // name that has nothing left after stripping is skipped, and a ".." that is still present
  // anywhere is refused.
  const std::vector<row> rows{
      {"a/b.txt", 0, v::extract, "a/b.txt"},
      {"top/", 1, v::skip, ""},
      {"top", 1, v::skip, ""},
      {"top/a/b", 1, v::extract, "a/b"},
      {"top/a/b", 3, v::skip, ""},
      {"top/a/b", 5, v::skip, ""},
      {"../a", 0, v::refuse, ""},
      {"../a", 1, v::extract, "a"},
      {"/x", 0, v::refuse, ""},
      {"/x", 1, v::extract, "x"},
      {"a/../b", 0, v::refuse, ""},
      {"top/a/../b", 1, v::refuse, ""},  // refused even though it stays inside
      {"a/..", 0, v::refuse, ""},
      {"./a", 0, v::extract, "a"},
      {"./a", 1, v::extract, "a"},  // "." counts as a component when stripping
      {"a/./b", 0, v::extract, "a/b"},
      {"a/./b", 1, v::extract, "b"},  // a later "." is no component at all
      {"a//b", 0, v::extract, "a/b"},
      {"a\\b", 0, v::extract, "a\\b"},
      {"..\\a", 0, v::extract, "..\\a"},  // a backslash is an ordinary character
      {"dir/", 0, v::extract, "dir"},
      {".", 0, v::skip, ""},
      {"", 0, v::skip, ""},
      {"/", 0, v::refuse, ""},
      {"//x", 0, v::refuse, ""},
      {"...", 0, v::extract, "..."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + " strip " + std::to_string(r.strip));
    const auto got = zip_entry_relative_path(r.name, r.strip);
    EXPECT_EQ(got.verdict, r.verdict);
    EXPECT_EQ(got.relative, r.relative);
  }
}

TEST(ZipNames, DirectoriesEndWithEitherSlash) {
  // Either kind of slash at the end marks a directory, although zip_entry_relative_path treats a
  // backslash as an ordinary character.
  EXPECT_TRUE(zip_entry_is_directory("a/"));
  EXPECT_TRUE(zip_entry_is_directory("a\\"));
  EXPECT_FALSE(zip_entry_is_directory("a"));
  EXPECT_FALSE(zip_entry_is_directory(""));
}

TEST(ZipNames, FuzzCorpusKeepsEveryPathInside) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QVX_ZIP_NAME_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    // An empty string from zip_name_fault means that the input broke no rule.
    EXPECT_EQ(fuzz::zip_name_fault(input), "") << entry.path();
  }
  // Fails when the corpus directory is empty, so the loop cannot pass without checking anything.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace qvx::client
