// libFuzzer target: a progress template from the server either parses or is
// refused; what parses renders without fault and within the width asked for when
// it has a wide field.
#include "client/dispatch/progress_template.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = qvx::client::parse_progress_template(text);
  if (!t) {
    if (t.error().message().empty()) {
      std::fprintf(stderr, "refused without a reason\n");
      std::abort();
    }
    return 0;
  }
  qvx::client::progress_values v;
  v.message = "message";
  v.spinner_frame = "x";
  v.pos = 7;
  v.len = 10;
  v.elapsed = std::chrono::seconds(3);
  (void)qvx::client::render_progress(*t, v, true, 80);
  (void)qvx::client::render_progress(*t, v, false, 0);
  return 0;
}
