// Which step of reaching the tunnel server failed: the codes of the tunnel client's failures.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace tulvex::tunnel {

enum class errc {
  connect_failed = 1,   ///< resolving, connecting, TLS or the opening handshake
  send_failed,          ///< sending the registration
  websocket_error,      ///< the connection failed while waiting for the answer
  server_disconnected,  ///< the server ended the connection before answering
  server_error,         ///< the server answered with its Error message
  answer_timed_out,     ///< no answer within the bound
};

const boost::system::error_category& tunnel_category() noexcept;

inline boost::system::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), tunnel_category()}; }

}  // namespace tulvex::tunnel

template <>
struct boost::system::is_error_code_enum<tulvex::tunnel::errc> : std::true_type {};
