// The process's limit on open files, raised at start by the window and the bridge alike.
#pragma once

#include <cstdint>

namespace tulvex::app {

/// Raises the soft limit on open files to the hard one (each local connection and each tunnel is one)
/// and sets the local connections' budget from it (`tunnel::set_local_budget`). Returns the soft limit
/// now in force.
std::uint64_t raise_file_limit();

}  // namespace tulvex::app
