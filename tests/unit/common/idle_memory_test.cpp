#include "common/idle_memory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Everything a process keeps in its mappings besides code: a changed global, a
// relocated table of function pointers (read-only after start-up, yet written by
// the loader), heap and a string constant.
int changed_global = 7;
// Read through a volatile pointer, so that the check reads the released page.
const char read_only_text[] = "0123456789abcdef";
const char* volatile read_only_pointer = read_only_text;

struct shape {
  virtual ~shape() = default;
  virtual std::string name() const = 0;
};
struct square final : shape {
  std::string name() const override { return "square"; }
};

// Whether a debugger (or strace) is attached: the one case where nothing is let go.
bool traced() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  std::fclose(f);
  return tracer != 0;
}

long resident_pages() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return -1;
  long size = 0, resident = -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident;
}

TEST(IdleMemory, ReadOnlyPagesGoAndEverythingWrittenStays) {
  changed_global = 42;
  const std::unique_ptr<shape> s = std::make_unique<square>();
  const std::string heap(100000, 'x');
  const long before = resident_pages();

  const std::size_t released = qvx::release_read_only_pages();
  const long after = resident_pages();

  // The test runs without a debugger in CI; under one nothing is released. Asked
  // here, not inferred from the result: a release that fails also gives 0.
  if (traced()) GTEST_SKIP() << "traced: the pages are kept";
  EXPECT_GT(released, 0u);
  EXPECT_LT(after, before);
  EXPECT_EQ(changed_global, 42);
  EXPECT_EQ(s->name(), "square");
  EXPECT_EQ(heap, std::string(100000, 'x'));
  std::string digits;
  for (int i = 0; i < 16; ++i) digits += static_cast<char>(i < 10 ? '0' + i : 'a' + i - 10);
  EXPECT_EQ(std::string(read_only_pointer), digits);

  // Twice in a row and with everything faulted back in between is fine too.
  qvx::release_idle_memory();
  EXPECT_EQ(changed_global, 42);
  EXPECT_EQ(s->name(), "square");
}

}  // namespace
