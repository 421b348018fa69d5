// Reading one WebSocket message into a buffer that grows only as its bytes arrive. A frame header may
// announce any length up to the stream's message limit; room is never made for what is only announced.
#pragma once

#include "common/use_tuple.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>

namespace tulvex {

/// The first read of a message gets this much room. Further reads fill the room left; once less than this
/// is left, the buffer grows by as much as has arrived (it doubles), by at most `largest_piece`.
inline constexpr std::size_t kFirstPiece = std::size_t{4} << 10;

/// Reads the next message of `ws` (a Beast WebSocket stream) into `buffer`, appended to what it holds,
/// calling `heard()` after every piece. Room is made here, in the caller's coroutine, not inside the
/// stream's operation: an allocation that fails throws into the caller, which ends its own session,
/// instead of escaping from the event loop. A buffer kept from an earlier message is reused as it is.
template <class Ws, class Heard>
boost::asio::awaitable<boost::system::error_code> read_message_growing(Ws& ws, boost::beast::flat_buffer& buffer,
                                                                       std::size_t largest_piece, Heard heard) {
  do {
    // Growing only when the room is nearly used up keeps the copies of a long message linear: asking for
    // more than is left at every read would move the whole message to a new block each time.
    const std::size_t spare = buffer.capacity() - buffer.size();
    const std::size_t grown = std::clamp(buffer.size(), kFirstPiece, std::max(largest_piece, kFirstPiece));
    auto room = buffer.prepare(spare >= kFirstPiece ? spare : grown);
    auto [ec, n] = co_await ws.async_read_some(room, use_tuple);
    buffer.commit(n);
    if (ec) co_return ec;
    heard();
  } while (!ws.is_message_done());
  co_return boost::system::error_code{};
}

}  // namespace tulvex
