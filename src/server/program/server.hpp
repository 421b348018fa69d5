// The tunnel server as a whole: listeners, signals and the event loop.
#pragma once

#include "server/rules/options.hpp"

namespace tulvex::server {

/// Runs until SIGTERM or SIGINT has drained it (or a second signal stops it at once); returns the
/// process's exit status: 0 then, 1 when a listener cannot be opened, 2 when the TLS files, the tokens
/// file or the cluster's secret file cannot be read. (main adds 2 for a bad option and 1 for an
/// exception that escapes.)
int run(Options options);

}  // namespace tulvex::server
