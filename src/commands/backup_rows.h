// The backup commands: write an archive, write the automatic archive, restore an archive.
// Each runs as a task that hands its work to a blocking worker and waits for it; work that
// throws goes to the panic path and rejects only its own call.
#pragma once

#include "commands/dispatcher.h"
#include "stores/backup.h"

namespace ubo::commands {

void add_backup_rows(CommandTable& table);
// The same rows with the backups' clock and file faults (test seams).
void add_backup_rows(CommandTable& table, stores::BackupSeams seams);

}  // namespace ubo::commands
