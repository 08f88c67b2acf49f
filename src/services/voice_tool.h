// The voice tool: whether this run started the voice package's panel and its speech API.
// The exit clean-up and the exit confirmation stop the tool's Python processes only when
// the launcher itself started them.
#pragma once

#include <atomic>
#include <cstdint>

namespace ubo::services {

// The panel's ports (the panel and its helper) and the API's port.
inline constexpr std::uint16_t voice_panel_helper_port = 9882;
inline constexpr std::uint16_t voice_api_port = 9881;

// Set when the panel (port 9877) was started in this run, cleared when it is stopped.
inline std::atomic<bool> VOICE_PANEL_STARTED{false};
// Set when the speech API (port 9881) was started in this run, cleared when it is stopped.
inline std::atomic<bool> VOICE_API_STARTED{false};

}  // namespace ubo::services
