#include "common/lazy_library.hpp"

#include "common/panic.hpp"

#include <fmt/format.h>

#include <dlfcn.h>

namespace qvx {

result<void> lazy_library::open() {
  std::call_once(once_, [this] {
    // RTLD_LOCAL: the library's symbols never stand in for the forwarders.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      failure_ = why != nullptr ? why : "unknown loader error";
    }
  });
  if (handle_ == nullptr) return error(failure_).context(fmt::format("Failed to load {}", soname_));
  return {};
}

result<void*> lazy_library::find(const char* name) {
  if (auto opened = open(); !opened) return opened.error();
  // dlerror() is per thread: cleared first so that a stale message is not taken
  // for this lookup's.
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    const char* why = ::dlerror();
    return error(fmt::format("no function {} ({})", name, why != nullptr ? why : "null"))
        .context(fmt::format("Failed to load {}", soname_));
  }
  return address;
}

void* lazy_library::function(const char* name) {
  auto address = find(name);
  if (!address) panic(address.error().joined());
  return *address;
}

}  // namespace qvx
