// Connecting to the local service within a bound, without a timer operation per connect.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>

namespace tulvex::tunnel {

/// Connects `socket` to `endpoint`; a connect still pending after `bound` is abandoned and reported as
/// `asio::error::timed_out`. One periodic sweep per execution context enforces the bound (to within a
/// second), so a relayed request arms no timer of its own: on this kind of machine every timer change
/// is a system call.
boost::asio::awaitable<boost::system::error_code> connect_within(boost::asio::ip::tcp::socket& socket,
                                                                 const boost::asio::ip::tcp::endpoint& endpoint,
                                                                 std::chrono::milliseconds bound);

}  // namespace tulvex::tunnel
