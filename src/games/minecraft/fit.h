// Whether an instance can run the shipped companion jar: the version comparison that the
// Minecraft ranges (and the sync's jar versions) use, and the fit judgement of an instance's
// loader and Minecraft version against the range that the jar declares for Minecraft.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "games/minecraft/records.h"

namespace ubo::games::minecraft {

// Pieces cut at ".", "-" and "+", each the number of its leading ASCII digits (0 when there
// is none or it overflows 64 bits); missing pieces count 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// How records of one folder are ranked: "yes" above "unknown" above "no".
int fit_rank(McFit fit);

// "unknown" without a loader; "no" for a loader other than "neoforge"; "unknown" without a
// version or needs, or needs that are no single range; else whether the version lies in the
// range (a bare version, or "[", "(" ... "]", ")" with one version or two bounds).
McFit judge_fit(const std::optional<std::string>& loader,
                const std::optional<std::string>& mc_version,
                const std::optional<std::string>& needs);

}  // namespace ubo::games::minecraft
