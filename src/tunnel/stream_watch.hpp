// Following an open stream for the inspector: the WebSocket messages or Server-Sent Events read in the
// bytes that pass, gathered between reports, and the first bytes of each body.
#pragma once

#include "tunnel/session.hpp"
#include "tunnel/sse_events.hpp"
#include "tunnel/ws_frames.hpp"
#include "wire/records.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tulvex::tunnel::streams {

/// Body bytes kept for the inspector, per side.
inline constexpr std::size_t kPreview = 64u << 10;

/// How an open stream is followed for the inspector: its bytes and what is read in them, gathered between
/// reports (which go out a few times a second at most, from the tunnel's ticker).
struct StreamWatch {
  std::uint64_t live = 0;  ///< the number the events gave the stream
  StreamKind kind = StreamKind::http;
  std::uint64_t reported_in = 0, reported_out = 0;
  std::unique_ptr<WsFrameReader> from_visitor, from_service;  ///< an upgraded WebSocket's two directions
  std::unique_ptr<SseReader> sse;                             ///< a text/event-stream answer
  std::vector<WsMessage> read;                                ///< what one feed completed
  std::vector<SseEvent> sse_scratch;
  std::vector<StreamWsMessage> messages;  ///< not reported yet
  std::vector<StreamSseEvent> events;
  std::size_t pending_bytes = 0;  ///< of the previews not reported yet

  /// Reads bytes that passed one way.
  void feed(bool from_visitor, std::span<const std::uint8_t> bytes);
  /// Begins reading a WebSocket with the extensions its answer agreed.
  void read_websocket(std::string_view extensions);
};

/// Unreported messages or events of one stream beyond these are not kept (the bytes still pass).
inline constexpr std::size_t kWatchPending = 1024;
inline constexpr std::size_t kWatchPendingBytes = 4u << 20;
/// How often a followed stream's figures and messages are reported, at most.
inline constexpr auto kWatchTick = std::chrono::milliseconds(250);

/// Keeps the first bytes of a body for the inspector, up to `kPreview`.
void keep_preview(wire::Bytes& preview, std::span<const std::uint8_t> bytes);

}  // namespace tulvex::tunnel::streams
