/*
 * Maps the settings to and from JSON, loads and saves them as one store file, and turns old
 * endpoint pairs into presets. A load parses the file, converts it when its version is below 2 and
 * writes the result back before handing it out. Getting and saving the config both pass through
 * the same role resolution, which copies a chosen preset's URL and key over the role's own fields.
 * The load alone does not resolve, so its callers see the pairs as stored.
 */
#include "stores/api_settings.h"

#include <fmt/format.h>

#include "stores/app_data.h"

namespace ubo::stores {

// The pointer argument is never read; its type alone picks the overload. The record is built once,
// on the first call, and shared by reference afterwards.
const json::Record<Provider>& json_record(const Provider*) {
  static const auto r = [] {
    json::Record<Provider> r("Provider");
    r.required("id", &Provider::id)
        .required("name", &Provider::name)
        .defaulted("apiBaseUrl", &Provider::api_base_url)
        .defaulted("apiKey", &Provider::api_key)
        .defaulted("model", &Provider::model)
        .defaulted("models", &Provider::models);
    return r;
  }();
  return r;
}

const json::Record<ApiConfig>& json_record(const ApiConfig*) {
  static const auto r = [] {
    using C = ApiConfig;
    json::Record<C> r("ApiConfig");
    // Every member is defaulted, so a file written before a setting existed still loads. The
    // strings are the file's keys: after renaming one, values stored under the old key would go
    // unread.
    r.defaulted("apiBaseUrl", &C::api_base_url)
        .defaulted("apiKey", &C::api_key)
        .defaulted("model", &C::model)
        .defaulted("chatApiBaseUrl", &C::chat_api_base_url)
        .defaulted("chatApiKey", &C::chat_api_key)
        .defaulted("chatModel", &C::chat_model)
        .defaulted("sttLanguage", &C::stt_language)
        .defaulted("assistantApiBaseUrl", &C::assistant_api_base_url)
        .defaulted("assistantApiKey", &C::assistant_api_key)
        .defaulted("assistantModel", &C::assistant_model)
        .defaulted("sttProvider", &C::stt_provider)
        .defaulted("sttTriggerMode", &C::stt_trigger_mode)
        .defaulted("sttModel", &C::stt_model)
        .defaulted("sttCloudModel", &C::stt_cloud_model)
        .defaulted("sttApiKey", &C::stt_api_key)
        .defaulted("sttApiBaseUrl", &C::stt_api_base_url)
        .defaulted("sttGameMicEnabled", &C::stt_game_mic_enabled)
        .defaulted("proxyMode", &C::proxy_mode)
        .defaulted("proxyUrl", &C::proxy_url)
        .defaulted("providers", &C::providers)
        .defaulted("gameProviderId", &C::game_provider_id)
        .defaulted("chatProviderId", &C::chat_provider_id)
        .defaulted("assistantProviderId", &C::assistant_provider_id)
        .defaulted("squashSystemMessages", &C::squash_system_messages)
        .defaulted("assistantSquashSystemMessages", &C::assistant_squash_system_messages)
        .defaulted("relayEnabled", &C::relay_enabled)
        .defaulted("relayTargetUrl", &C::relay_target_url);
    return r;
  }();
  return r;
}

const json::Record<ApiStore>& json_record(const ApiStore*) {
  static const auto r = [] {
    json::Record<ApiStore> r("ApiStore");
    r.required("version", &ApiStore::version).flatten(&ApiStore::config);
    return r;
  }();
  return r;
}

namespace {

constexpr std::string_view api_store_name = "api.json";
constexpr std::string_view custom_provider_id = "custom";

// An id that matches no preset leaves the pair as it was, so a role whose preset was deleted keeps
// its last endpoint. A match overwrites both fields, even with empty strings.
void resolve_role(const std::vector<Provider>& providers, const std::string& id,
                  std::string& base_url, std::string& key) {
  if (id.empty() || id == custom_provider_id) return;
  for (const auto& p : providers) {
    if (p.id != id) continue;
    base_url = p.api_base_url;
    key = p.api_key;
    return;
  }
}

// Versions 0 and 1 kept endpoint pairs only; they become presets chosen by their roles.
ApiStore convert_old_store(ApiStore store, const MillisClock& now) {
  ApiConfig& c = store.config;
  std::vector<Provider> presets;
  auto add = [&presets](std::string id, const std::string& url, const std::string& key,
                        const std::string& model) {
    // The id is returned as a copy, because a later push_back may move the presets in memory.
    presets.push_back({std::move(id), provider_display_name(url), url, key, model, {}});
    return presets.back().id;
  };
  std::string game_id;
  if (!c.api_base_url.empty() || !c.api_key.empty())
    game_id = add(fmt::format("p_{}", now()), c.api_base_url, c.api_key, c.model);
  std::string chat_id;
  // With the clock at 5000, a game pair becomes preset p_5000. An identical chat pair reuses that
  // id; a different one gets its own preset p_5000_chat, the suffix keeping the two ids apart
  // within one millisecond.
  if (c.chat_api_base_url.empty() && c.chat_api_key.empty()) {
    // no chat endpoint of its own
  } else if (c.chat_api_base_url == c.api_base_url && c.chat_api_key == c.api_key) {
    // Two equal pairs without a URL share only a key; chat then gets no preset id and keeps its
    // pair as typed.
    if (!c.chat_api_base_url.empty()) chat_id = game_id;
  } else {
    chat_id = add(fmt::format("p_{}_{}", now(), "chat"), c.chat_api_base_url, c.chat_api_key,
                  c.chat_model);
  }
  c.providers = std::move(presets);
  c.game_provider_id = std::move(game_id);
  c.chat_provider_id = std::move(chat_id);
  store.version = api_store_version;
  return store;
}

Status write_api_store(const base::StoreFile& file, const ApiStore& store) {
  return base::save_json_store(file, store);
}

}  // namespace

void resolve_provider_endpoints(ApiConfig& config) {
  resolve_role(config.providers, config.game_provider_id, config.api_base_url, config.api_key);
  resolve_role(config.providers, config.chat_provider_id, config.chat_api_base_url,
               config.chat_api_key);
  resolve_role(config.providers, config.assistant_provider_id, config.assistant_api_base_url,
               config.assistant_api_key);
}

std::string provider_display_name(std::string_view base_url) {
  struct Known {
    std::string_view needle;
    std::string_view name;
  };
  static constexpr Known known[] = {
      {"api.deepseek.com", "DeepSeek"},
      {"api.openai.com", "OpenAI"},
      {"googleapis.com", "Google Gemini"},
      {"api.anthropic.com", "Claude"},
      {"localhost", "Local"},
      {"127.0.0.1", "Local"},
  };
  // The needle may stand anywhere in the URL, and the first table entry that matches wins.
  for (const auto& k : known)
    if (base_url.find(k.needle) != std::string_view::npos) return std::string(k.name);
  // The scheme has to go first, or the search for a slash would stop inside it. What follows "//"
  // is then cut in steps: box:8080/v1 becomes box:8080, then box. Text without "//" is taken to
  // start at the host.
  std::string_view host = base_url;
  if (auto at = host.find("//"); at != std::string_view::npos) host.remove_prefix(at + 2);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  return std::string(host);
}

Result<ApiStore> parse_api_store(std::string_view text) {
  return json::decode_text<ApiStore>(text);
}

Result<base::StoreFile> api_store_path(const platform::AppContext& app) {
  auto file = app_store_file(app, api_store_name);
  if (!file) return file;
  file->mode = 0600;  // API keys are stored in the clear
  return file;
}

Result<ApiStore> load_api_store(const platform::AppContext& app, const MillisClock& now) {
  UBO_ASSIGN_OR_RETURN(auto file, api_store_path(app));
  auto store = base::load_json_store(file, ApiStore{});
  if (!store) return store;
  if (store->version >= api_store_version) return store;
  ApiStore converted = convert_old_store(std::move(store).value(), now);
  // Written back before it is returned: the preset ids come from the clock, so an unsaved
  // conversion would get other ids on the next load.
  UBO_TRY(write_api_store(file, converted));
  return converted;
}

Result<ApiConfig> api_config_get(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto store, load_api_store(app));
  ApiConfig config = std::move(store).config;
  resolve_provider_endpoints(config);
  return config;
}

Result<ApiConfig> api_config_save(const platform::AppContext& app, ApiConfig config) {
  // Resolved before writing, so the file holds the pairs of the chosen presets and a plain
  // load_api_store finds them too.
  resolve_provider_endpoints(config);
  UBO_ASSIGN_OR_RETURN(auto file, api_store_path(app));
  ApiStore store{api_store_version, std::move(config)};
  UBO_TRY(write_api_store(file, store));
  return std::move(store.config);
}

}  // namespace ubo::stores
