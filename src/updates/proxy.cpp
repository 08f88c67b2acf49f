#include "updates/proxy.h"

#include <mutex>
#include <shared_mutex>

namespace ubo::updates {

namespace {

std::shared_mutex proxy_mutex;
ProxySetting proxy_setting;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void set_proxy_settings(std::string_view mode, std::string_view url) {
  // Copies are made before the lock, so nothing that can throw runs while it is held.
  ProxySetting next{std::string(mode), std::string(trim_ascii(url))};
  std::unique_lock lock(proxy_mutex);
  proxy_setting.mode.swap(next.mode);
  proxy_setting.url.swap(next.url);
}

ProxySetting current_proxy_settings() {
  std::shared_lock lock(proxy_mutex);
  return proxy_setting;
}

}  // namespace ubo::updates
