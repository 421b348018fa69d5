// The tunnel server as a whole: listeners, signals and the event loop.
#pragma once

#include "server/options.hpp"

namespace tulvex::server {

/// Runs until SIGTERM or SIGINT has drained it; returns the process's exit status (0 after a drain,
/// 1 when a listener cannot be opened, 2 when the TLS files or the tokens file cannot be read).
int run(Options options);

}  // namespace tulvex::server
