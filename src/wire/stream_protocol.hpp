// What the two ends of a streams tunnel agree on beyond HTTP/2 itself: the header fields of their own
// and the flow bounds each end keeps to.
#pragma once

#include <cstddef>
#include <string_view>

namespace tulvex::wire {

/// On an answer's head: the request's upgrade (`:protocol`) was taken, and raw bytes follow both ways.
inline constexpr std::string_view kUpgradeField = "tulvex-upgrade";
/// On a tcp tunnel's CONNECT: the public client's address and port.
inline constexpr std::string_view kTcpPeerField = "tulvex-tcp-peer";

/// A stream's bytes queued for the peer beyond this wait for its window before more are read from the
/// stream's source: a slow reader slows its writer instead of growing a buffer.
inline constexpr std::size_t kStreamRoom = 64u << 10;
/// The most bytes taken from a socket in one read, on either end.
inline constexpr std::size_t kReadPiece = 64u << 10;

}  // namespace tulvex::wire
