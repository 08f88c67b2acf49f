// The launcher's look: one AppearanceConfig per scope, each in its own file of the app data
// directory ("" → appearance.json, "theater", "dnd", "coc" → appearance_{scope}.json), and
// the export of a theme file to a place the user chose.
//
// Values are stored as given: ranges and allowed words are the pages' business, so the
// record checks JSON kinds only. A scope without a file reads as the default record and
// nothing is written; the files' texts name the full path ("read {}: {}", "parse {}: {}",
// "serialize {}: {}", "write {}: {}").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/framework/app_context.h"

namespace ubo::stores {

struct AppearanceConfig {
  std::uint32_t version = 1;
  std::string preset = "default";
  std::vector<std::string> colors;
  double gradientAngle = 180.0;
  double colorIntensity = 40.0;
  std::optional<std::string> backgroundImage;
  double overlayOpacity = 0.55;
  std::optional<std::string> glowColor;
  std::optional<double> surfaceOpacity;
  std::string cardTone = "auto";
  std::string cardStyle = "plain";
  std::optional<double> backgroundLuminance;
  std::optional<double> backgroundBusyness;
  std::string homeHover = "none";

  bool operator==(const AppearanceConfig&) const = default;
};

// Every field may be absent (defaults above); null only for the optional ones; object or
// array form; "struct AppearanceConfig" in type faults.
const json::Record<AppearanceConfig>& json_record(const AppearanceConfig*);

// Both create the app data directory first, also for a scope that is then refused
// ("unknown appearance scope: {}"). Scopes match byte for byte.
Result<AppearanceConfig> appearance_get(const platform::AppContext& app,
                                        const std::optional<std::string>& scope);
Status appearance_save(const platform::AppContext& app, const std::optional<std::string>& scope,
                       const AppearanceConfig& config);

// Writes `json` unchanged at `dest`, which must end in ".json" in any letter case
// ("destination must be a .json file"); the folder must exist ("write theme file: {}").
Status theme_export_json(const std::string& dest, std::string_view json);

}  // namespace ubo::stores
