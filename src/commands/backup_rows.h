// The backup commands: write an archive, write the automatic archive, restore an archive.
// Each runs as a task that hands its work to a blocking worker and waits for it; work that
// throws goes to the panic path and rejects only its own call. Each waits first for the
// start's recovery, which settles what backups and restores cut off by an earlier end of the
// launcher left.
#pragma once

#include "commands/dispatcher.h"
#include "stores/backup.h"

namespace ubo::commands {

void add_backup_rows(CommandTable& table);
// The same rows with the backups' clock and file faults (test seams).
void add_backup_rows(CommandTable& table, stores::BackupSeams seams);

// At start: makes the settle of what cut-off backups and restores left due in the start's
// recovery, when they left anything; what became of a restore goes to standard error
// ("[backup] {line}") and to the server log.
void recover_cut_off_backups(platform::App& app);

}  // namespace ubo::commands
