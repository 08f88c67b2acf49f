// What the two pack exports (look packs, join packs) share: the archive written whole to its
// destination (one in-memory entry first, then files read whole, every entry Deflate with one
// time for the whole archive) through a temporary beside it, and the sweep of the temporaries
// that exports ended half way left there.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::looks {

// The name of a pack's temporary up to its random part: ".ubo-pack." then eight lower-case
// hexadecimal digits and ".tmp".
inline constexpr std::string_view pack_temp_prefix = ".ubo-pack.";

// One file of a pack: its zip path and the file on disk it is read from.
struct PackEntry {
  std::string zip_path;
  std::filesystem::path source;
};

// Test seam: called with 1, 2, ... before each step of writing a pack that changes a file:
// the temporary made, each entry written into it, the archive's directory, the temporary
// flushed and renamed over the destination.
struct PackSteps {
  std::function<void(int step)> at_step;  // empty: none
};

// Writes the pack at `dest`: its missing parent folders made ("cannot create {parent}: {}"),
// then the entry `first_name` with `first_bytes` and every entry with its source read whole
// ("cannot read {}: {}"; the writer's failures are "zip: {}") into a temporary beside the
// destination, which is flushed and renamed over it once the archive is whole ("cannot write
// {dest}: {}" when the temporary cannot be made or put in place). A failure, or an end of the
// process half way, leaves the destination as it was; a failure leaves no temporary.
//
// Only a regular file is replaced (a link is written through): a folder at the destination
// fails with EISDIR, a FIFO, socket or device with EINVAL, and so does one of the pack's own
// sources (the export would replace what it reads), all before anything is written. Two
// exports to one destination each write a whole pack, and the later rename stands.
//
// Once its temporary is made, an export removes the pack temporaries ("{pack_temp_prefix}
// XXXXXXXX.tmp") beside the destination that were modified more than two seconds before this
// process started: those of exports ended half way, never one that another launcher is
// writing now.
Status write_pack(const std::filesystem::path& dest, std::string_view first_name,
                  std::string_view first_bytes, std::span<const PackEntry> entries,
                  const PackSteps& steps = {});

}  // namespace ubo::looks
