/*
 * Writes a zip through a temporary file that takes the destination's place at the end. write_pack
 * checks the destination, opens the atomic file, clears old temporaries, has write_entries fill
 * the archive and then commits. A failure in an earlier stage returns before the commit, so what
 * stood at the destination stays. The step hook is called between these stages with a rising
 * count.
 */
#include "looks/pack_zip.h"

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/zip.h"
#include "platform/system/this_process.h"

namespace ubo::looks {

namespace fs = std::filesystem;

namespace {

Error cannot_write(const fs::path& dest, const std::string& text) {
  return fail("cannot write {}: {}", base::path_text(dest), text);
}

// Why the destination cannot take a pack: EISDIR for a folder, EINVAL for anything else that
// is not a regular file and for one of the pack's own sources; no failure when nothing stands
// there or a file of no one's in the pack does (links followed).
base::FileError refused_destination(const fs::path& dest, std::span<const PackEntry> sources) {
  const auto facts = base::entry_facts(dest, base::Follow::links);
  if (!facts) return {};
  if (facts->kind == base::FileKind::folder) return base::FileError(EISDIR);
  if (facts->kind != base::FileKind::regular) return base::FileError(EINVAL);
  // A pack written over one of its own sources would destroy the stored file it was made from.
  for (const PackEntry& entry : sources)
    if (base::same_entry(dest, entry.source)) return base::FileError(EINVAL);
  return {};
}

// Removes the pack temporaries in `folder` that exports of earlier processes left.
void remove_pack_leftovers(const fs::path& folder) {
  const std::string_view prefixes[] = {pack_temp_prefix};
  base::remove_earlier_runs_temporaries(folder, prefixes, platform::process_start_time());
}

Status write_entries(base::ZipWriter& writer, std::string_view first_name,
                     std::string_view first_bytes, std::span<const PackEntry> entries,
                     const std::function<void()>& step) {
  // Puts "zip: " before the archive's own errors, which tells them apart from a source that cannot
  // be read.
  const auto zip = [](Status s) -> Status {
    if (!s) return fail("zip: {}", s.error());
    return {};
  };
  UBO_TRY(zip(writer.open()));
  step();
  UBO_TRY(zip(writer.begin_entry(first_name, first_bytes.size())));
  UBO_TRY(zip(writer.write(first_bytes.data(), first_bytes.size())));
  UBO_TRY(zip(writer.end_entry()));
  for (const PackEntry& entry : entries) {
    // begin_entry takes the size up front, so the source is read whole first; the buffer lives for
    // one round, so one source is held at a time.
    auto bytes = base::read_whole_file(entry.source, base::no_size_limit);
    if (!bytes)
      return fail("cannot read {}: {}", base::path_text(entry.source), bytes.error().text());
    const std::string& data = *bytes;
    step();
    UBO_TRY(zip(writer.begin_entry(entry.zip_path, data.size())));
    UBO_TRY(zip(writer.write(data.data(), data.size())));
    UBO_TRY(zip(writer.end_entry()));
  }
  step();
  return zip(writer.finish());
}

}  // namespace

Status write_pack(const fs::path& dest, std::string_view first_name, std::string_view first_bytes,
                  std::span<const PackEntry> entries, const PackSteps& steps) {
  int step_count = 0;
  // With two entries the hook gets 1 before the temporary is opened, 2 before the first entry, 3
  // and 4 before the sources' entries, 5 before the archive is finished and 6 before the commit.
  const std::function<void()> step = [&] {
    if (steps.at_step) steps.at_step(++step_count);
  };
  const fs::path parent = dest.parent_path();
  if (!parent.empty())
    if (auto error = base::create_folders(parent))
      return fail("cannot create {}: {}", base::path_text(parent), error.text());
  if (auto error = refused_destination(dest, entries)) return cannot_write(dest, error.text());
  step();
  auto file = base::AtomicFile::open(dest, {.temp_prefix = pack_temp_prefix});
  if (!file) return cannot_write(dest, file.error());
  remove_pack_leftovers(file->target().parent_path());
  {
    // The writer's scope closes before the commit, so it is gone when the file takes its place.
    base::ZipWriter writer(file->file(), std::chrono::system_clock::now());
    UBO_TRY(write_entries(writer, first_name, first_bytes, entries, step));
  }
  step();
  if (auto committed = file->commit(base::Sync::flush); !committed)
    return cannot_write(dest, committed.error());
  return {};
}

}  // namespace ubo::looks
