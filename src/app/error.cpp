// The app's error category.
#include "app/error.hpp"

#include <string>

namespace tulvex::app {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tulvex.app"; }
  // The switch has no default, so a value outside the enum, such as 0 or 99, falls through to the
  // generic text below it.
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::tunnel_not_found: return "Tunnel not found";
      case errc::request_not_found: return "Request not found";
      case errc::replay_refused: return "Replay refused";
      case errc::replay_timed_out: return "Replay timed out";
      case errc::already_reconnecting: return "Already reconnecting";
      case errc::create_cancelled: return "Cancelled";
    }
    return "unknown app error";
  }
};

}  // namespace

// Categories without an id are compared by address, so the single static object here lets codes
// made in different places compare equal.
const boost::system::error_category& app_category() noexcept {
  static const Category category;
  return category;
}

}  // namespace tulvex::app
