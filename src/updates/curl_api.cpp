/*
 * Fills the table of libcurl function pointers by looking each one up by name in the shared
 * library, and keeps the one result in a function-local static that callers share.
 */
#include "updates/curl_api.h"

#include <string_view>

#include "platform/system/shared_library.h"

namespace ubo::updates {

namespace {

Result<CurlApi> load_curl() {
  auto library = platform::SharedLibrary::load(UBO_CURL_LIBRARY);
  if (!library) return fail("cannot load the network library: {}", library.error());
  CurlApi api{};
  std::string_view missing;
  auto take = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(library->find(name));
    // Only the first absent name is kept, so if curl_url and curl_url_get are both absent the
    // error names curl_url.
    if (!function && missing.empty()) missing = name;
  };
  take(api.global_init, "curl_global_init");
  take(api.free, "curl_free");
  take(api.easy_init, "curl_easy_init");
  take(api.easy_cleanup, "curl_easy_cleanup");
  take(api.easy_setopt, "curl_easy_setopt");
  take(api.easy_getinfo, "curl_easy_getinfo");
  take(api.easy_perform, "curl_easy_perform");
  take(api.easy_strerror, "curl_easy_strerror");
  take(api.slist_append, "curl_slist_append");
  take(api.slist_free_all, "curl_slist_free_all");
  take(api.url, "curl_url");
  take(api.url_cleanup, "curl_url_cleanup");
  take(api.url_get, "curl_url_get");
  take(api.url_set, "curl_url_set");
  take(api.url_strerror, "curl_url_strerror");
  // Must come before the global_init call below, which would otherwise go through a null pointer.
  if (!missing.empty())
    return fail("cannot load the network library: {} has no {}", UBO_CURL_LIBRARY, missing);
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return fail("cannot load the network library: {}", api.easy_strerror(rc));
  return api;
}

}  // namespace

Result<const CurlApi*> curl_api() {
  // A failed load is kept as well, so nothing tries again until the process restarts.
  static const Result<CurlApi> loaded = load_curl();
  if (!loaded) return Error{loaded.error()};
  // Points into the static, so callers must not free it.
  return &*loaded;
}

}  // namespace ubo::updates
