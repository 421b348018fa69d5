// A tunnel server's ws:// or wss:// URL, read into what dialling it needs.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace tulvex::tunnel {

/// A tunnel server's URL taken apart for dialling.
struct DialTarget {
  bool secure = false;      ///< wss: the WebSocket runs over TLS
  std::string host;         ///< what is resolved, and the TLS server name
  std::string port;         ///< decimal; 443 for wss and 80 for ws when the URL names none
  std::string target;       ///< the opening handshake's request target; "/" when the URL has no path
  std::string host_header;  ///< the opening handshake's Host: the URL's host, and its port when it names one
};

/// Takes apart a "ws://" or "wss://" URL without touching the network. Fails with
/// `errc::connect_failed` and what is wrong with the URL ("invalid URL: ...", "unsupported URL scheme: ...").
Result<DialTarget> parse_dial_url(std::string_view dial_url);

}  // namespace tulvex::tunnel
