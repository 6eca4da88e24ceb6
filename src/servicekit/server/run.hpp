// The serving loop of the process: listen, serve until a stop signal, shut down gracefully.
#pragma once

#include "servicekit/server/http_config.hpp"
#include "servicekit/server/router.hpp"
#include "servicekit/server/server.hpp"

namespace velmo::server {

// How long a graceful shutdown may take before it counts as failed.
inline constexpr auto kShutdownLimit = std::chrono::seconds(5);

// Serves `router` on ListenAddress:Port (an empty ListenAddress means every interface) with
// `options`, after raising the open-file limit to its hard limit, and returns once a hang-up,
// interrupt, quit or termination signal has stopped the server gracefully ("gracefully
// stopped"). Later stop signals are caught and ignored. Ends the process with exit status 1 when
// the address cannot be bound ("HTTP listen and serve") or when requests are still running 5
// seconds after the signal ("Shutdown error"). Call once, from the main thread.
void RunServer(const Config& config, const Router& router, const ServerOptions& options = {});

}  // namespace velmo::server
