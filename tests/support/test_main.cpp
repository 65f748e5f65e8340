#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // Writing to a peer that went away must fail with EPIPE, as it does in qvx itself.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
