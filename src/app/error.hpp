// The app's own failure codes.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace tulvex::app {

enum class errc {
  tunnel_not_found = 1,
  request_not_found,     ///< no kept exchange has that sequence number
  replay_refused,        ///< the captured request is not whole
  replay_timed_out,      ///< the local service did not answer a replay in time
  already_reconnecting,  ///< a reconnect of the tunnel is under way
  create_cancelled,      ///< the user cancelled the create while it was under way
};

const boost::system::error_category& app_category() noexcept;

inline boost::system::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), app_category()}; }

}  // namespace tulvex::app

template <>
struct boost::system::is_error_code_enum<tulvex::app::errc> : std::true_type {};
