// Raising the limit on open files.
#include "app/file_limit.hpp"

#include "tunnel/local_slots.hpp"

#include <sys/resource.h>

namespace tulvex::app {

// Returns 0 with the local budget untouched when the limit cannot be read; a refused raise carries
// on with the old soft limit.
std::uint64_t raise_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    // Changed in a copy, so `r` still holds the limit in force if `setrlimit` fails.
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  const std::uint64_t soft = r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(r.rlim_cur);
  tunnel::set_local_budget(soft);
  return soft;
}

}  // namespace tulvex::app
