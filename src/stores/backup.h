// Backups of the user's data as zip archives, and their restore.
//
// A backup archive holds "manifest.json" first, then the launcher's store files and its
// folders of pictures (creative images, backgrounds, persona skins, friends' looks) under
// "launcher/", the core service's data folder under "core/" and each game server's data folder
// under "games/<game>/". Entries are files only (empty folders leave no trace), Deflate
// level 6, never encrypted, never ZIP64, all with the one DOS time at which the archive was
// begun, in UTC. Folders are walked in name order; links inside a walked folder are never
// followed, and anything that is neither a file nor a folder is left out. Files are streamed
// into their entries, never held whole in memory; one thread per core compresses them
// (BackupSeams::archive_workers), and the archive is the same whatever their number.
//
// Every archive (a backup, an automatic one, a safety archive) is written to a temporary file
// beside its destination ("{backup_temp_prefix}XXXXXXXX.tmp") and renamed over it only when
// complete and flushed, so what was being written is never left at the destination; a safety
// archive's rename never replaces anything. Each archive first removes the temporaries that
// archives cut off by an earlier end of the launcher left beside its destination, and a backup
// notes its temporary in the data folder before making it, so that the next start removes it
// wherever it was.
//
// A restore checks the archive, its manifest and the sizes its entries declare, writes a
// safety archive of the present state into `backups` (the backup's sections, and the present
// copy of every file that the restore replaces), then unpacks every entry into a temporary
// file beside its destination. Only when all of them have been read and their checksums have
// matched are the targets replaced, so a failure leaves every target as it was. Only
// regular-file entries are restored, never into `backups`; what is skipped is named on
// standard error. Entries are unpacked by as many threads, and the failure reported is the
// first in the archive's order. Nothing is deleted, nothing is stopped or notified; stores
// read the restored files at their next use. From before its first write into the target
// folders until it ends, a restore keeps a journal in the data folder, so that the next start
// finishes one that the end of its process cut off (or undoes it from its safety archive).
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "manifest/games.h"
#include "platform/framework/app_context.h"
#include "stores/app_data.h"

namespace ubo::stores {

// The game servers' data folders in the resource folder, in archive order (the table's).
struct GameDataDir {
  std::string_view game;
  std::string_view folder;
};
inline constexpr auto game_data_dirs = [] {
  std::array<GameDataDir, manifest::game_table.size()> dirs{};
  for (std::size_t i = 0; i < dirs.size(); ++i)
    dirs[i] = {manifest::game_table[i].id, manifest::game_table[i].data_folder};
  return dirs;
}();

// The store files of the app data directory that the archive carries, in archive order:
// the legacy single profile and the live profile store both, and the look of each scope as
// the appearance store names its files.
inline constexpr std::array<std::string_view, 9> launcher_files{
    "personas.json",      "profile.json",    "profiles.json",           "api.json",
    creative_store_file,  "appearance.json", "appearance_theater.json", "appearance_dnd.json",
    "appearance_coc.json"};

// The folders of the app data directory that the archive carries whole, in archive order:
// the creative sessions' pictures, the background images of the look, the persona skins and
// the friends' looks.
inline constexpr std::array<std::string_view, 4> launcher_folders{
    creative_images_folder, "appearance_bg", "persona_skins", "friend_looks"};

// The core service's data folder in the resource folder.
inline constexpr std::string_view core_data_dir = manifest::core_data_folder;
// The folder of the automatic and safety archives in the app data directory.
inline constexpr std::string_view backups_dir = "backups";

// Folders left out at every depth, matched by exact name.
inline constexpr std::array<std::string_view, 2> core_excluded_dirs{"audio", "trash"};
inline constexpr std::array<std::string_view, 2> game_excluded_dirs{"audio", "models"};

// The name of an archive's temporary up to its random part: ".ubo-backup." then eight
// lower-case hexadecimal digits and ".tmp", in the atomic writer's form, so the start's sweep
// of the app data directory takes those in `backups` too.
inline constexpr std::string_view backup_temp_prefix = ".ubo-backup.";

// Test seams.
enum class BackupFileStep { open, read };
struct BackupSeams {
  // The clock of the archive names, the manifest's time and the entries' time.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // An errno value to make that step on that file fail as the system would, or 0. Called
  // before every open of a file that goes into an archive, and as each piece read of it
  // arrives.
  std::function<int(BackupFileStep, const std::filesystem::path&)> file_fault;
  // Called with 1, 2, ... before each step of a backup or a restore that changes a file: a
  // backup's note of its temporary written, an archive's temporary made, each entry begun in
  // it, its directory, its flush and rename, the note removed; then, in a restore, its journal
  // written, each restored file's temporary made, each rename into place and the journal
  // removed. The start's recovery of a cut-off restore counts the steps of its restores and of
  // the journal's removal.
  std::function<void(int step)> at_step;
  // The threads that compress an archive's entries and that unpack a restore's; 0: one for
  // each core.
  unsigned archive_workers = 0;
};

// Test seam that only test builds register as state: the threads that compress the
// archives of the backup commands (the shipped launcher uses one for each core).
struct BackupArchiveWorkers {
  unsigned count = 0;
};

// The two folders from the application's path resolver: "cannot resolve app data dir: {}",
// "cannot resolve resource dir: {}".
Result<std::filesystem::path> backup_app_data_dir(const platform::AppContext& app);
Result<std::filesystem::path> backup_resource_dir(const platform::AppContext& app);

// Removes the temporaries (".ubo-restore-XXXXXXXX.tmp") that a restore cut off by an earlier
// end of the launcher left in the services' data folders of the resource folder, modified more
// than two seconds before `started`. Only the restore's own names go: the services write these
// folders too. Links are not followed. Gives how many went.
std::size_t remove_restore_leftovers(const std::filesystem::path& resource_dir,
                                     std::chrono::system_clock::time_point started);

// What backups and restores that an earlier end of the launcher cut off left in `backups`
// of the app data directory: the notes of archives' temporaries, each written before its
// temporary was made (so that one written beside a destination of the user's, which no sweep
// of the app data directory reaches, is known by its exact name), and the journal of a
// restore, written before it changed a file in the target folders.
struct CutOffBackups {
  std::vector<std::filesystem::path> notes;
  bool restore = false;
  bool empty() const { return notes.empty() && !restore; }
};

// Looks for them; found at start, before any backup of this run can have begun.
CutOffBackups find_cut_off_backups(const platform::AppContext& app);

// The start's recovery of what `left` names, before anything reads the data folders: each
// noted temporary is removed when it is still there at that very name as an archive's
// temporary, its folder reached through no link, and the note with it. A journal's restore is
// done again from its archive (the same checks and entries, no new safety archive); when that
// fails (the archive is gone, say, or cannot be read), the journal's safety archive is restored
// instead, which puts back every file that the restore was replacing (files it had added
// stay). The journal is removed once either is done; when neither is, it stays and the next
// start tries again. Answers the lines that say what became of a restore: "an interrupted
// restore of {archive} was finished", "an interrupted restore of {archive} could not be
// finished ({error}); the files it was replacing were put back from {safety}", "an interrupted
// restore of {archive} could not be finished ({error}) nor undone from {safety} ({error}); it
// is tried again at the next start", or those of a journal that cannot be read or is not one.
std::vector<std::string> settle_cut_off_backups(const platform::AppContext& app,
                                                const CutOffBackups& left,
                                                const BackupSeams& seams = {});

// Whether a file name is an automatic archive's: it begins with "ubo-auto-backup-".
bool is_auto_backup_name(std::string_view file_name);

// Writes a backup archive at `dest`, which must be absolute ("backup destination must be an
// absolute path: {dest}"), its missing parent folders created, and answers `dest`. What
// stands there (through its links) is replaced once the new archive is complete, and only
// when it is an empty file or a zip archive (it begins with a zip signature): anything else
// fails with "refusing to replace {dest}: it is not a zip archive". Other failures: "cannot
// create destination dir: {}", "cannot create backup file: {}", "zip error: {}", "cannot
// resolve resource dir: {}", "zip finalize error: {}"; after any of them `dest` is as it was
// and no temporary is left. The archive temporaries beside `dest` (and those the atomic writer
// names after `dest`, ".{name}.XXXXXXXX.tmp") that were modified more than two seconds before this
// process started, those of backups ended half way and never one that another launcher is
// writing now, are removed once this archive's temporary is made. A file of the launcher's
// own (below "launcher/") that is there but cannot be opened or read fails the writing with
// "backup failed: cannot read {path}: {error}". A file of the services' data folders that
// cannot be opened is left out with a line "[backup] skipped {path}: {error}" on standard
// error; one whose reading fails part way fails the writing ("zip error: ...", naming it).
// While the archive is written, a note in `backups` names its temporary (when the data folder
// is there and the note can be written), for settle_cut_off_backups.
Result<std::string> write_backup_archive(const platform::AppContext& app, const std::string& dest,
                                         const BackupSeams& seams = {});

// Writes "backups/ubo-auto-backup-{local %Y-%m-%d-%H%M%S}.zip" in the app data directory,
// then deletes every other automatic archive there (failures ignored), so only the new one
// remains; answers its path. Failures: "cannot resolve app data dir: {}", "cannot create
// backup dir: {}" and those of write_backup_archive, after which nothing is deleted.
Result<std::string> run_auto_backup(const platform::AppContext& app, const BackupSeams& seams = {});

// Restores the archive at `src` and answers the path of the safety archive
// "backups/ubo-pre-restore-{local %Y-%m-%d-%H%M%S}.zip" written before the first restored
// file (with "~1", "~2", ... before ".zip" when that name is taken); a failure to write it
// leaves nothing at any of those names. Entries map "launcher/..." below the app data directory,
// "core/..." below data-core and "games/<game>/..." below that game's data folder. Folder entries
// and "manifest.json" are skipped silently; links, devices and other entries that are not regular
// files, other names, names that are absolute, carry a drive, have a ".." component
// ("\" separates too) or lead through an existing link out of their target folder, names
// that Windows refuses (base::is_windows_safe_path), the later of two names that are one file
// there (base::windows_name_key), and names in `backups` are skipped with a line
// "[backup] skipped {entry}: {reason}" on standard error. Before anything is written, an entry that
// declares more than 4 GiB fails the restore ("zip entry error: {entry} is larger than 4294967296
// bytes"), and so do entries that declare more than the free space where they go ("not enough disk
// space in {folder}: restoring needs {} bytes, {} are free"); an entry whose data outgrows its
// declared size fails it when it is read ("zip read error: ..."). Links are resolved once for
// each folder; a folder that stands as a link when the restore first writes into it or first
// puts a file in place there, put in after the entries were checked, fails the restore as a
// write error with the system's text for ELOOP, and nothing is written through it. Once the
// safety archive stands, and before anything else is written, a journal in `backups` names the
// archive and the safety archive ("write error ({journal}): {}" when it cannot be written); it
// is removed when the restore ends, however it ends. Restores run one at a time.
Result<std::string> restore_backup_archive(const platform::AppContext& app, const std::string& src,
                                           const BackupSeams& seams = {});

}  // namespace ubo::stores
