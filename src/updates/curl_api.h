// The functions of libcurl that the HTTP client calls, taken from the library when the first
// request (or proxy address) needs them: a start that makes no request never loads libcurl
// and the score of libraries it brings in.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace ubo::updates {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

// The library's functions, loaded and globally initialised on the first call (at most once
// per process, whichever thread asks first); later calls answer the same table, or the same
// error: "cannot load the network library: {loader's message}".
Result<const CurlApi*> curl_api();

}  // namespace ubo::updates
