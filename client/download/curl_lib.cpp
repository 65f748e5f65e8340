/*
 * Builds a curl_lib table by looking up each libcurl entry point by name in a library that is
 * opened lazily, then runs libcurl's global initialisation. load_curl keeps the outcome of its
 * first attempt in a function-local static, so every later caller gets the same table or the same
 * error. load_curl_from builds a new table on each call.
 */
#include "client/download/curl_lib.hpp"

#include <fmt/format.h>

#include <memory>

namespace qvx::client {
namespace {

// Looks up `name` and stores it in `slot`, cast to the slot's function-pointer type. When the
// lookup fails, the slot is left as it was and the lookup's error is passed on.
template <class F>
result<void> bind(lazy_library& lib, const char* name, F& slot) {
  auto address = lib.find(name);
  if (!address) return std::move(address.error());
  slot = reinterpret_cast<F>(*address);
  return {};
}

}  // namespace

result<const curl_lib*> load_curl_from(const char* soname) {
  auto api = std::make_unique<curl_lib>(soname);
  // All the binds run while the initializer list is built, before any result is checked. A table
  // can therefore be partly filled when the first failure, in list order, is returned.
  for (const auto& bound : {
           bind(api->library, "curl_global_init", api->global_init),
           bind(api->library, "curl_easy_strerror", api->easy_strerror),
           bind(api->library, "curl_easy_init", api->easy_init),
           bind(api->library, "curl_easy_cleanup", api->easy_cleanup),
           bind(api->library, "curl_easy_perform", api->easy_perform),
           bind(api->library, "curl_easy_setopt", api->easy_setopt_),
           bind(api->library, "curl_easy_getinfo", api->easy_getinfo_),
           bind(api->library, "curl_multi_init", api->multi_init),
           bind(api->library, "curl_multi_add_handle", api->multi_add_handle),
           bind(api->library, "curl_multi_remove_handle", api->multi_remove_handle),
           bind(api->library, "curl_multi_cleanup", api->multi_cleanup),
           bind(api->library, "curl_multi_perform", api->multi_perform),
           bind(api->library, "curl_multi_poll", api->multi_poll),
           bind(api->library, "curl_multi_wakeup", api->multi_wakeup),
           bind(api->library, "curl_multi_info_read", api->multi_info_read),
           bind(api->library, "curl_mime_init", api->mime_init),
           bind(api->library, "curl_mime_free", api->mime_free),
           bind(api->library, "curl_mime_addpart", api->mime_addpart),
           bind(api->library, "curl_mime_name", api->mime_name),
           bind(api->library, "curl_mime_filename", api->mime_filename),
           bind(api->library, "curl_mime_type", api->mime_type),
           bind(api->library, "curl_mime_data", api->mime_data),
           bind(api->library, "curl_mime_data_cb", api->mime_data_cb),
           bind(api->library, "curl_slist_append", api->slist_append),
           bind(api->library, "curl_slist_free_all", api->slist_free_all),
       }) {
    if (!bound) return bound.error();
  }
  // Global initialisation runs only after every entry point has been found, so global_init is
  // never called through an unset pointer.
  if (const CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return error(api->easy_strerror(code)).context(fmt::format("Failed to initialise {}", soname));
  }
  // The library stays loaded for the life of the process, and so does its table.
  return api.release();
}

result<const curl_lib*> load_curl() {
  static const result<const curl_lib*> loaded = load_curl_from("libcurl.so.4");
  return loaded;
}

}  // namespace qvx::client
