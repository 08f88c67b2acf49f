#include "updates/proxy.h"

#include <mutex>
#include <shared_mutex>

#include "base/text.h"

namespace ubo::updates {

namespace {

std::shared_mutex proxy_mutex;
ProxySetting proxy_setting;

}  // namespace

void set_proxy_settings(std::string_view mode, std::string_view url) {
  // Copies are made before the lock, so nothing that can throw runs while it is held.
  ProxySetting next{std::string(mode), std::string(base::trim_unicode(url))};
  std::unique_lock lock(proxy_mutex);
  proxy_setting.mode.swap(next.mode);
  proxy_setting.url.swap(next.url);
}

ProxySetting current_proxy_settings() {
  std::shared_lock lock(proxy_mutex);
  return proxy_setting;
}

}  // namespace ubo::updates
