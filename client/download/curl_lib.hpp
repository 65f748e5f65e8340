#pragma once
// libcurl, opened with dlopen the first time a transfer needs it. Linking it would
// load some forty shared libraries (its TLS, Kerberos, LDAP, SSH and RTMP
// dependencies) at every start of every command, most of which never transfer
// anything. Only the header's types are used at build time.
//
// The calls go through typed wrappers: libcurl's option and info setters are
// variadic, and the type passed must be the one the option expects.

#include "common/error.hpp"
#include "common/lazy_library.hpp"

#include <curl/curl.h>

namespace qvx::client {

struct curl_lib {
  explicit curl_lib(const char* soname) : library(soname) {}

  lazy_library library;

  CURLcode (*global_init)(long flags);
  const char* (*easy_strerror)(CURLcode);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_perform)(CURL*);

  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_perform)(CURLM*, int* running);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd* extra, unsigned n, int timeout_ms, int* ready);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int* left);

  curl_mime* (*mime_init)(CURL*);
  void (*mime_free)(curl_mime*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  CURLcode (*mime_type)(curl_mimepart*, const char*);
  CURLcode (*mime_data)(curl_mimepart*, const char*, std::size_t);
  CURLcode (*mime_data_cb)(curl_mimepart*, curl_off_t, curl_read_callback, curl_seek_callback,
                           curl_free_callback, void*);

  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);

  CURLcode set_long(CURL* h, CURLoption o, long v) const { return easy_setopt_(h, o, v); }
  CURLcode set_size(CURL* h, CURLoption o, curl_off_t v) const { return easy_setopt_(h, o, v); }
  CURLcode set_text(CURL* h, CURLoption o, const char* v) const { return easy_setopt_(h, o, v); }
  CURLcode set_pointer(CURL* h, CURLoption o, void* v) const { return easy_setopt_(h, o, v); }
  CURLcode set_blob(CURL* h, CURLoption o, curl_blob* v) const { return easy_setopt_(h, o, v); }
  CURLcode set_list(CURL* h, CURLoption o, curl_slist* v) const { return easy_setopt_(h, o, v); }
  CURLcode set_mime(CURL* h, CURLoption o, curl_mime* v) const { return easy_setopt_(h, o, v); }
  CURLcode set_write_callback(CURL* h, CURLoption o, curl_write_callback v) const {
    return easy_setopt_(h, o, v);
  }
  CURLcode get_long(CURL* h, CURLINFO i, long* v) const { return easy_getinfo_(h, i, v); }
  CURLcode get_size(CURL* h, CURLINFO i, curl_off_t* v) const { return easy_getinfo_(h, i, v); }

  CURLcode (*easy_setopt_)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo_)(CURL*, CURLINFO, ...);
};

// The process's libcurl, loaded and initialised once (thread-safe); later calls
// give the same table, or the same error: "Failed to load libcurl.so.4" with the
// loader's reason or the missing function.
result<const curl_lib*> load_curl();

// Loads the library at `soname` without keeping it as the process's (for tests).
// Errors: as load_curl's, for <soname>.
result<const curl_lib*> load_curl_from(const char* soname);

}  // namespace qvx::client
