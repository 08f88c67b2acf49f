// What the two pack exports (look packs, join packs) share: the destination opened as a pack
// may be written there, and the archive written into it (one in-memory entry first, then
// files read whole, every entry Deflate with one time for the whole archive).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace ubo::looks {

// One file of a pack: its zip path and the file on disk it is read from.
struct PackEntry {
  std::string zip_path;
  std::filesystem::path source;
};

// The destination of an export, open for writing and emptied: its missing parent folders
// made ("cannot create {parent}: {}"), then the file created or truncated ("cannot write
// {dest}: {}"). Only a regular file is written over: a folder, FIFO, socket or device at the
// destination fails (EISDIR or EINVAL) without being waited on or written to; so does one of
// the pack's own `sources` (EINVAL: the export would read what it is overwriting) and a file
// that another export holds open (EWOULDBLOCK), which the returned descriptor keeps locked.
Result<base::File> open_pack_destination(const std::filesystem::path& dest,
                                         std::span<const PackEntry> sources);

// Writes the archive into `fd`: the entry `first_name` with `first_bytes`, then every entry
// with its source read whole ("cannot read {}: {}"); the writer's failures are "zip: {}". A
// failure leaves what was written in place.
Status write_pack_zip(const base::File& fd, std::string_view first_name,
                      std::string_view first_bytes, std::span<const PackEntry> entries);

}  // namespace ubo::looks
