// libFuzzer target: decode_text of the user's store records (profiles, the legacy profile,
// personas, API settings, appearance, creative sessions, the session sentinel) on any
// bytes. None may crash; what a record accepts, it must write so that it reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_record.h"
#include "creative/creative_sessions.h"
#include "shell/sentinel.h"
#include "stores/api_settings.h"
#include "stores/appearance.h"
#include "stores/personas.h"
#include "stores/profiles.h"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto record = ubo::json::decode_text<T>(text);
  if (!record) return;
  for (const std::string& written :
       {ubo::json::encode_compact(*record), ubo::json::encode_pretty(*record)}) {
    auto again = ubo::json::decode_text<T>(written);
    if (!again || !(*again == *record)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ubo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<stores::ProfileStore>(text);
  round_trip<stores::LegacyStore>(text);
  round_trip<stores::PersonaStore>(text);
  round_trip<stores::ApiStore>(text);
  round_trip<stores::AppearanceConfig>(text);
  round_trip<creative::SessionStore>(text);
  round_trip<shell::SentinelData>(text);
  return 0;
}
