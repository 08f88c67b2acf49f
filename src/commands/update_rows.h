// The update commands: get_content_version and pack_status (read from the receipts in the
// resource folder), cancel_content_sync and cancel_pack_sync, the content and pack steps, and
// the launcher's own update (check_app_update, download_app_update, cancel_app_download,
// get_download_status, install_app_update).
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_update_rows(CommandTable& table);

}  // namespace ubo::commands
