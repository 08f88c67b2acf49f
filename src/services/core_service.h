// The core service `ubo-core`, which serves the companion's data on 127.0.0.1:3100 while
// the launcher runs. So far: the request that asks a running core to shut down.
#pragma once

#include <cstdint>

#include "services/ports.h"

namespace ubo::services {

// Sends "POST /api/shutdown" (HTTP/1.0, 48 bytes, no body) to 127.0.0.1:port after a
// connect of at most 500 ms and closes the connection without reading an answer. Every
// failure is silent.
void request_core_shutdown(std::uint16_t port = core_port);

}  // namespace ubo::services
