#include "client/build_info.hpp"

#include <cstdio>

int main(int argc, char**) {
  if (argc < 2) {
    std::fprintf(stderr, "qvx %s: start-up is not built yet\n", qvx::client::version);
    return 2;
  }
  return 0;
}
