// The desktop tools' commands: screen capture (screen_capture_list_sources,
// screen_capture_start, screen_capture_frame, screen_capture_stop), the game window frame
// (game_window_frame), the cinema window (cinema_open, cinema_close, cinema_show_base,
// cinema_focus_back), the input-method guard (game_ime_state, game_ime_snapshot), the Sims 3
// typing bar (sims3_typing_rect, sims3_typing_done, sims3_typing_shown) and the toast
// notifications (phone_notify).
#pragma once

#include "commands/dispatcher.h"
#include "desktop/cinema.h"
#include "desktop/notify.h"

namespace ubo::commands {

void add_desktop_rows(CommandTable& table);

// The cinema's steps in the program: the launcher log and the shell's phone window showing.
desktop::CinemaSteps program_cinema_steps();
// The toasts' steps in the program: the shell's phone window showing and the app's identifier.
desktop::NotifySteps program_notify_steps(platform::App& app);

}  // namespace ubo::commands
