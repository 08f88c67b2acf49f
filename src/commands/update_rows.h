// The update commands: get_content_version and pack_status (read from the receipts in the
// resource folder), cancel_content_sync and cancel_pack_sync.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_update_rows(CommandTable& table);

}  // namespace ubo::commands
