// The process-wide proxy setting: the mode and URL that every HTTP client copies when it is
// built. The API settings store sets it at start-up and after each successful read or save
// of the settings; it starts as an empty mode and an empty URL (the system's proxy).
#pragma once

#include <string>
#include <string_view>

namespace ubo::updates {

struct ProxySetting {
  std::string mode;  // "off", "manual", anything else: the system's proxy settings
  std::string url;   // the manual proxy, trimmed
  bool operator==(const ProxySetting&) const = default;
};

// Replaces the setting: the mode exactly as given, the URL without the Unicode white space
// at both ends. Never fails.
void set_proxy_settings(std::string_view mode, std::string_view url);

// A copy of the current setting; safe from any thread.
ProxySetting current_proxy_settings();

}  // namespace ubo::updates
