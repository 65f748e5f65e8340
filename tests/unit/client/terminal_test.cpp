// The built qvx in a real pseudo-terminal (driven by Python's pty module) and with
// a standard output nobody reads.

#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

qvx::test::process_result python(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(QVX_TEST_DATA_DIR) + "/terminal/" + script);
  return qvx::test::run_process("/usr/bin/python3", args, {"PATH=/usr/bin:/bin"});
}

TEST(Terminal, PasswordIsHiddenAndCtrlCRestoresTheTerminal) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers a signal that arrives during a read it restarts, so the
  // Ctrl-C watcher never wakes while the hidden read waits.
  GTEST_SKIP() << "signal delivery is deferred under ThreadSanitizer";
#endif
  qvx::test::temp_dir home;
  auto r = python("login_prompt.py", {QVX_BINARY_PATH, home.path.string()});
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

TEST(Terminal, ClosedStandardOutputIsNoSignalDeath) {
  qvx::test::temp_dir home;
  for (const char* cmd : {"options", "ls"}) {
    SCOPED_TRACE(cmd);
    auto r = python("closed_stdout.py", {QVX_BINARY_PATH, home.path.string(), cmd});
    EXPECT_EQ(r.out.rfind("ok ", 0), 0u) << r.out << r.err;
  }
}

}  // namespace
