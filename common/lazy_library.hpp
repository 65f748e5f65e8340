#pragma once
// A system library that the agent opens with dlopen the first time one of its
// functions is called, instead of naming it to the loader. Every library linked
// in is loaded, relocated and initialised at every start of every command, and its
// touched pages stay resident: OpenSSL alone more than doubles the start-up of a
// command that never connects. The callers keep calling the library's functions
// by their own names: a file of forwarders (one per function, written with
// QVX_LAZY_FUNCTION) takes the place of the library at link time.

#include "common/error.hpp"

#include <mutex>
#include <string>

namespace qvx {

class lazy_library {
 public:
  constexpr explicit lazy_library(const char* soname) noexcept : soname_(soname) {}
  lazy_library(const lazy_library&) = delete;
  lazy_library& operator=(const lazy_library&) = delete;

  // Opens the library unless it is open already (thread-safe; one attempt per
  // process). Error: "Failed to load <soname>" with the loader's reason.
  result<void> open();

  // The address of the function `name`, the library opened first if need be.
  // Errors: open()'s, or "Failed to load <soname>" with "no function <name>" for a
  // library that lacks it (an older version, say): for the optional libraries,
  // whose absence only turns off what needs them.
  result<void*> find(const char* name);

  // find() for a library that is part of the installation: one that cannot be
  // opened or lacks the function is a broken installation, and the program stops
  // with the reason.
  void* function(const char* name);

  const char* soname() const noexcept { return soname_; }

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;  // written once, under once_
  std::string failure_;     // written once, under once_
};

}  // namespace qvx

// Defines `name` with the C signature `params` (exactly as the library's header
// declares it) as a call through the function that `lib` gives for it; `args`
// names the parameters again. The address is looked up once. The executable does
// not export them (nothing linked to it asks for them), so a library opened later
// binds to its own kind, never to a forwarder.
#define QVX_LAZY_FUNCTION(lib, ret, name, params, args)                                    \
  extern "C" ret name params {                                                             \
    static const auto target = reinterpret_cast<decltype(&::name)>((lib).function(#name)); \
    return target args;                                                                    \
  }
