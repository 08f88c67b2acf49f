// Base64 with the standard alphabet and "=" padding. The decoder is strict: it accepts only
// the canonical encoding of some byte string, so that a value that passed it re-encodes to
// the same text, and its refusals name the first offending symbol.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::base {

std::string base64_encode(std::string_view bytes);

Result<std::string> base64_decode(std::string_view text);

}  // namespace ubo::base
