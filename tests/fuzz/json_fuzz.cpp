// libFuzzer target: the JSON reader (json::parse) and the records' text reader on any bytes.
// Neither may crash, overflow the stack or leak; what parse accepts, the compact and pretty
// writers must write so that it reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_record.h"

namespace {

void must(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ubo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse(text)) {
    for (const std::string& written : {json::to_compact(*value), json::to_pretty(*value)}) {
      auto again = json::parse(written);
      must(again.ok());
      must(*again == *value);
    }
  }

  // The text source reads values in document order, skips without a depth limit and
  // checks what follows the value.
  auto source = json::text_source(text);
  json::Value read;
  if (source->read_value(read)) (void)source->finish();
  auto skipper = json::text_source(text);
  if (skipper->skip_value()) (void)skipper->finish();
  return 0;
}
