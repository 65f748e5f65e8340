#pragma once
// Text that comes from the server or the network, made safe to show on a terminal.
// A control character in it could clear the screen, retitle the window or rewrite
// earlier lines, so every one becomes a space: C0 (including TAB, CR and LF), DEL
// and C1 (U+0080 to U+009F, among them the one-character CSI). Invalid UTF-8 is
// replaced by U+FFFD first, so no stray byte can form a C1 control either.
//
//   console.eprint_line(terminal_safe(server_error.message));

#include <string>
#include <string_view>

namespace qvx::client {

std::string terminal_safe(std::string_view text);

}  // namespace qvx::client
