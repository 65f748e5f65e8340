#pragma once
// Programming errors (a violated invariant, a missing built-in resource) stop the
// program. The handler that start-up installs records one line in the log first;
// before that, the line goes to standard error.

#include <boost/assert/source_location.hpp>

#include <string_view>

namespace qvx {

// Called with the message and where the error happened; must not return.
using panic_handler = void (*)(std::string_view message, const boost::source_location& where);

// Installs `h` (null: the default, which writes to standard error); returns the previous one.
panic_handler set_panic_handler(panic_handler h) noexcept;

[[noreturn]] void panic(std::string_view message,
                        const boost::source_location& where = BOOST_CURRENT_LOCATION);

// Checks an invariant; a false condition is a programming error.
#define QVX_ASSERT(cond)                                         \
  do {                                                           \
    if (!(cond)) ::qvx::panic("assertion failed: " #cond);       \
  } while (0)

// "thread '<name>' panicked at '<message>': <file>:<line>", the first line of a
// crash report; the calling thread's name or "<unnamed>".
std::string panic_line(std::string_view message, const boost::source_location& where);

}  // namespace qvx
