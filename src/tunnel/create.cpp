// Tunnel creation.
#include "tunnel/create.hpp"

namespace tulvex::tunnel {

boost::asio::awaitable<Expected<app::TunnelInfo>> create_tunnel(app::AppStateHandle, CreateTunnelArgs) {
  co_return fail("Tunnel creation is not available in this build yet");
}

}  // namespace tulvex::tunnel
