// Probing a local TCP port: does anything accept a connection on 127.0.0.1 there. The
// callers pass the port, so tests probe listeners of their own on ephemeral ports.
#pragma once

#include <chrono>
#include <cstdint>

namespace ubo::services {

// The voice tool's panel.
inline constexpr std::uint16_t voice_panel_port = 9877;

inline constexpr std::chrono::milliseconds probe_timeout{300};

// True when a TCP connection to 127.0.0.1:port is accepted within `probe_timeout`; the
// connection is closed at once without sending anything. Every failure answers false.
bool probe_local_port(std::uint16_t port);

}  // namespace ubo::services
