#include "client/download/curl_lib.hpp"

#include <fmt/format.h>

#include <dlfcn.h>

#include <memory>

namespace qvx::client {
namespace {

template <class F>
bool bind(void* lib, const char* name, F& slot, std::string& missing) {
  void* sym = ::dlsym(lib, name);
  if (!sym) {
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

result<const curl_lib*> load_curl_from(const char* soname) {
  auto fail = [soname](std::string why) {
    return error(std::move(why)).context(fmt::format("Failed to load libcurl ({})", soname));
  };
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return fail(why ? why : "unknown loader error");
  }
  auto api = std::make_unique<curl_lib>();
  std::string missing;
  bool ok = true;
  ok &= bind(lib, "curl_global_init", api->global_init, missing);
  ok &= bind(lib, "curl_easy_strerror", api->easy_strerror, missing);
  ok &= bind(lib, "curl_easy_init", api->easy_init, missing);
  ok &= bind(lib, "curl_easy_cleanup", api->easy_cleanup, missing);
  ok &= bind(lib, "curl_easy_perform", api->easy_perform, missing);
  ok &= bind(lib, "curl_easy_setopt", api->easy_setopt_, missing);
  ok &= bind(lib, "curl_easy_getinfo", api->easy_getinfo_, missing);
  ok &= bind(lib, "curl_multi_init", api->multi_init, missing);
  ok &= bind(lib, "curl_multi_add_handle", api->multi_add_handle, missing);
  ok &= bind(lib, "curl_multi_remove_handle", api->multi_remove_handle, missing);
  ok &= bind(lib, "curl_multi_cleanup", api->multi_cleanup, missing);
  ok &= bind(lib, "curl_multi_perform", api->multi_perform, missing);
  ok &= bind(lib, "curl_multi_poll", api->multi_poll, missing);
  ok &= bind(lib, "curl_multi_wakeup", api->multi_wakeup, missing);
  ok &= bind(lib, "curl_multi_info_read", api->multi_info_read, missing);
  ok &= bind(lib, "curl_mime_init", api->mime_init, missing);
  ok &= bind(lib, "curl_mime_free", api->mime_free, missing);
  ok &= bind(lib, "curl_mime_addpart", api->mime_addpart, missing);
  ok &= bind(lib, "curl_mime_name", api->mime_name, missing);
  ok &= bind(lib, "curl_mime_filename", api->mime_filename, missing);
  ok &= bind(lib, "curl_mime_type", api->mime_type, missing);
  ok &= bind(lib, "curl_mime_data", api->mime_data, missing);
  ok &= bind(lib, "curl_mime_data_cb", api->mime_data_cb, missing);
  ok &= bind(lib, "curl_slist_append", api->slist_append, missing);
  ok &= bind(lib, "curl_slist_free_all", api->slist_free_all, missing);
  if (!ok) {
    ::dlclose(lib);
    return fail(fmt::format("the library has no function {} (too old a version?)", missing));
  }
  if (const CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    const std::string why = api->easy_strerror(code);
    ::dlclose(lib);
    return fail(why);
  }
  // The library stays loaded for the life of the process, and so does its table.
  return api.release();
}

result<const curl_lib*> load_curl() {
  static const result<const curl_lib*> loaded = load_curl_from("libcurl.so.4");
  return loaded;
}

}  // namespace qvx::client
