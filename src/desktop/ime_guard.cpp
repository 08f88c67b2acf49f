#include "desktop/ime_guard.h"

namespace ubo::desktop {

// The guard is started by the typing-bar tools; until they run one there is no thread to
// stop and no window whose input-method state was saved.
void stop_ime_guard() {}

}  // namespace ubo::desktop
