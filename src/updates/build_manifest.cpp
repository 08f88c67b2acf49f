/*
 * Takes one text member out of a JSON text. A text that does not parse, a missing member and a
 * member of another type all give none.
 */
#include "updates/build_manifest.h"

#include "base/json.h"

namespace ubo::updates {

std::optional<std::string> built_at_of(std::string_view manifest_json) {
  auto value = json::parse(manifest_json);
  if (!value) return std::nullopt;
  const json::Value* built = value->find("builtAtUtc");
  if (!built || !built->is_string()) return std::nullopt;
  return built->as_string();
}

const std::optional<std::string>& build_time_utc() {
  static const std::optional<std::string> built = built_at_of(build_manifest_json());
  return built;
}

}  // namespace ubo::updates
