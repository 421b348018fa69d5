// The tunnel client's error category.
#include "tunnel/error.hpp"

#include <string>

namespace tulvex::tunnel {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tulvex.tunnel"; }
  std::string message(int ev) const override {
    // With no default label, compilers can warn when a new errc lacks a text; a value outside the
    // enum, such as 0, gets the generic text below.
    switch (static_cast<errc>(ev)) {
      case errc::connect_failed: return "failed to connect to the tunnel server";
      case errc::send_failed: return "failed to send to the tunnel server";
      case errc::websocket_error: return "the WebSocket connection failed";
      case errc::server_disconnected: return "the tunnel server disconnected";
      case errc::server_error: return "the tunnel server refused the tunnel";
      case errc::answer_timed_out: return "no answer from the tunnel server in time";
    }
    return "unknown tunnel error";
  }
};

}  // namespace

// Error codes are equal only when their categories match, and this one is matched by address, so
// all codes must share this single object, built on first use.
const boost::system::error_category& tunnel_category() noexcept {
  static const Category category;
  return category;
}

}  // namespace tulvex::tunnel
