// The process-wide tunnel settings.
#include "tunnel/settings.hpp"

#include <mutex>

namespace tulvex::tunnel {

namespace {
// Held for the whole copy in or out: the settings contain strings, which must not be read during
// assignment.
std::mutex settings_mutex;
TunnelSettings current_settings;
}  // namespace

TunnelSettings tunnel_settings() {
  std::lock_guard lock(settings_mutex);
  return current_settings;
}

// Replaces all fields together; copies already handed out by tunnel_settings() keep their old
// values.
void set_tunnel_settings(const TunnelSettings& settings) {
  std::lock_guard lock(settings_mutex);
  current_settings = settings;
}

}  // namespace tulvex::tunnel
