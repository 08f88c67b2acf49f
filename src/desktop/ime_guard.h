// The input-method guard, which keeps the input method of a game's window in the state the
// user left it while a typing bar is in use.
#pragma once

namespace ubo::desktop {

// Switches the guard off at application exit and gives the input-method window it holds its
// saved open status and conversion mode back. Does nothing while no guard runs.
void stop_ime_guard();

}  // namespace ubo::desktop
