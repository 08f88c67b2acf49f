/*
 * Gathers the builders of all feature areas into one list of function pointers. Calling
 * program_rows registers nothing by itself: the commands appear once a caller runs each builder on
 * a table.
 */
#include "commands/program_table.h"

#include "commands/api_rows.h"
#include "commands/appearance_rows.h"
#include "commands/backup_rows.h"
#include "commands/close_rows.h"
#include "commands/creative_rows.h"
#include "commands/desktop_rows.h"
#include "commands/diagnostic_rows.h"
#include "commands/game_rows.h"
#include "commands/log_rows.h"
#include "commands/look_rows.h"
#include "commands/minecraft_rows.h"
#include "commands/persona_rows.h"
#include "commands/profile_rows.h"
#include "commands/sentinel_rows.h"
#include "commands/server_log_rows.h"
#include "commands/service_rows.h"
#include "commands/update_rows.h"
#include "commands/voice_rows.h"
#include "commands/window_rows.h"

namespace ubo::commands {

// Each feature area adds its builder here as its commands land.
std::vector<RowBuilder> program_rows() {
  // A new area needs its include and an entry here; without the entry the code still compiles, but
  // its commands are absent from the list. add_persona_rows has two overloads, and the RowBuilder
  // element type selects the one that takes only a table.
  return {
      &add_api_rows,      &add_appearance_rows, &add_backup_rows,     &add_close_rows,
      &add_creative_rows, &add_desktop_rows,    &add_diagnostic_rows, &add_game_rows,
      &add_log_rows,      &add_look_rows,       &add_minecraft_rows,  &add_persona_rows,
      &add_profile_rows,  &add_sentinel_rows,   &add_server_log_rows, &add_service_rows,
      &add_update_rows,   &add_voice_rows,      &add_window_rows,
  };
}

}  // namespace ubo::commands
