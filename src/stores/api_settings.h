// The API settings: the user's model endpoints, provider presets, speech settings, relay and
// proxy, kept in `api.json` of the app data directory (mode 0600: it holds API keys in the
// clear, because the pages need them back). Every call reads or writes the file; nothing is
// cached. Old files (version 0 or 1) have their endpoint pairs turned into presets on the
// first load and are rewritten as version 2. The proxy fields are the callers' to apply:
// the start-up and the commands hand them to updates::set_proxy_settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/json_store.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/framework/app_context.h"

namespace ubo::stores {

// A saved endpoint preset. Ids need not be unique: lookups take the first match.
struct Provider {
  std::string id;
  std::string name;
  std::string api_base_url;
  std::string api_key;
  std::string model;
  std::vector<std::string> models;
  bool operator==(const Provider&) const = default;
};

// The 27 settings, in their written order. A role's provider id "" or "custom" keeps the
// pair typed by the user; another id copies the first matching preset's pair into it.
struct ApiConfig {
  std::string api_base_url;
  std::string api_key;
  std::string model;
  std::string chat_api_base_url;
  std::string chat_api_key;
  std::string chat_model;
  std::string stt_language;
  std::string assistant_api_base_url;
  std::string assistant_api_key;
  std::string assistant_model;
  std::string stt_provider;
  std::string stt_trigger_mode;
  std::string stt_model;
  std::string stt_cloud_model;
  std::string stt_api_key;
  std::string stt_api_base_url;
  bool stt_game_mic_enabled = false;
  std::string proxy_mode;
  std::string proxy_url;
  std::vector<Provider> providers;
  std::string game_provider_id;
  std::string chat_provider_id;
  std::string assistant_provider_id;
  bool squash_system_messages = false;
  bool assistant_squash_system_messages = false;
  bool relay_enabled = false;
  std::string relay_target_url;
  bool operator==(const ApiConfig&) const = default;
};

inline constexpr std::uint32_t api_store_version = 2;

// The content of api.json: `version` and the settings as members of the same object. Only
// an object is read; `version` is required and read first, the other members are judged
// once the object has closed.
struct ApiStore {
  std::uint32_t version = api_store_version;
  ApiConfig config;
  bool operator==(const ApiStore&) const = default;
};

const json::Record<Provider>& json_record(const Provider*);
const json::Record<ApiConfig>& json_record(const ApiConfig*);
const json::Record<ApiStore>& json_record(const ApiStore*);

// Copies each role's chosen preset pair into its endpoint fields (game, chat, assistant).
void resolve_provider_endpoints(ApiConfig& config);

// A preset's name after its base URL: the provider for the known API hosts, "Local" for
// this computer, else the URL's host part without port.
std::string provider_display_name(std::string_view base_url);

// The text of api.json as a store; failures carry their position.
Result<ApiStore> parse_api_store(std::string_view text);

// The store file api.json (its folder created first). Fails with
// "cannot resolve app data dir: {}" or "cannot create app data dir: {}".
Result<base::StoreFile> api_store_path(const platform::AppContext& app);

// Milliseconds since the Unix epoch; the conversion of old files names presets with it.
using MillisClock = std::function<std::int64_t()>;

// The stored settings, or the defaults (version 2) when there is no file. An old file is
// converted and rewritten before it is given; a failed rewrite fails the load.
Result<ApiStore> load_api_store(const platform::AppContext& app,
                                const MillisClock& now = base::now_millis);

// The commands' bodies. Both resolve the presets; the get never writes the resolved pairs
// back.
Result<ApiConfig> api_config_get(const platform::AppContext& app);
Result<ApiConfig> api_config_save(const platform::AppContext& app, ApiConfig config);

}  // namespace ubo::stores
