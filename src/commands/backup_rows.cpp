/*
 * Registers the three backup tasks over one shared set of seams and queues the settling of cut-off
 * work at start. A row's call goes to a blocking worker, waits there for the start's recovery, and
 * only then resolves its seams and enters the stores function, so the thread count is worked out
 * anew for each call.
 */
#include "commands/backup_rows.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "commands/blocking_worker.h"
#include "platform/process/affinity.h"
#include "services/core_service.h"
#include "updates/channel_steps.h"

namespace ubo::commands {

namespace {

// The rows' seams, with the compressing threads that a test build registered, or else one
// for each processor the launcher may run on.
stores::BackupSeams seams_of(const platform::App& app, const stores::BackupSeams& seams) {
  stores::BackupSeams out = seams;
  // A registered count wins even over a non-zero archive_workers; without one, 4 stays 4 and 0
  // becomes usable_processors().
  if (const auto* workers = app.try_state<stores::BackupArchiveWorkers>())
    out.archive_workers = workers->count;
  else if (out.archive_workers == 0)
    out.archive_workers = platform::usable_processors();
  return out;
}

}  // namespace

void recover_cut_off_backups(platform::App& app) {
  // The search runs during this call and the settle later, so the callback owns the list found
  // now.
  stores::CutOffBackups left = stores::find_cut_off_backups(app);
  if (left.empty()) return;
  updates::add_start_recovery(app, [&app, left = std::move(left)] {
    for (const std::string& line :
         stores::settle_cut_off_backups(app, left, seams_of(app, stores::BackupSeams{}))) {
      std::fprintf(stderr, "[backup] %s\n", line.c_str());
      std::fflush(stderr);
      services::note_server_log(app, line);
    }
  });
}

void add_backup_rows(CommandTable& table) { add_backup_rows(table, stores::BackupSeams{}); }

void add_backup_rows(CommandTable& table, stores::BackupSeams seams) {
  // The rows and their worker closures each hold a reference, so the seams outlive this call;
  // being const, they can be read by several workers at once.
  auto shared = std::make_shared<const stores::BackupSeams>(std::move(seams));
  table.task(
      "backup_create",
      [shared](platform::App& app, std::string dest) {
        return on_blocking_worker(app, "backup task panicked: {}", [&app, shared, dest] {
          updates::wait_for_apply_recovery(app);
          return stores::write_backup_archive(app, dest, seams_of(app, *shared));
        });
      },
      app(), arg<std::string>("dest"));
  table.task(
      "backup_auto",
      [shared](platform::App& app) {
        return on_blocking_worker(app, "auto-backup task panicked: {}", [&app, shared] {
          updates::wait_for_apply_recovery(app);
          return stores::run_auto_backup(app, seams_of(app, *shared));
        });
      },
      app());
  table.task(
      "backup_restore",
      [shared](platform::App& app, std::string src) {
        return on_blocking_worker(app, "restore task panicked: {}", [&app, shared, src] {
          updates::wait_for_apply_recovery(app);
          return stores::restore_backup_archive(app, src, seams_of(app, *shared));
        });
      },
      app(), arg<std::string>("src"));
}

}  // namespace ubo::commands
