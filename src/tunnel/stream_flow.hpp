// The bytes of a stream between the tunnel and its local connection, once the connection is open.
#pragma once

#include "tunnel/stream_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tulvex::tunnel::streams {

/// Writes what the server sends on the stream to the local service, opening the window as it goes.
/// `chunked`: the request body is framed in chunks (its length was not announced); `upgraded`: raw bytes,
/// whose end is passed on as the end of sending.
boost::asio::awaitable<void> upload_to_local(std::shared_ptr<StreamTunnel> s, std::shared_ptr<LocalStream> st,
                                             bool chunked, bool upgraded);

/// How a stream of raw bytes ended on the local side.
enum class RawEnd {
  over,         ///< the stream or the tunnel is gone
  local_ended,  ///< the local service is done sending: the stream is finished towards the server
  local_reset,  ///< the local connection failed: the stream is reset
};

/// Passes raw bytes from the local connection to the stream until either side ends (an upgraded HTTP
/// stream, a tcp connection). Each read waits for bytes first, then takes them into the thread's scratch:
/// an open connection that is quiet holds no buffer of its own.
boost::asio::awaitable<RawEnd> pump_raw(StreamTunnel& s, LocalStream& st);

}  // namespace tulvex::tunnel::streams
