// Reading the WebSocket messages inside the bytes of an upgraded stream, one direction at a time, as they
// pass (RFC 6455 framing; permessage-deflate of RFC 7692 inflated with zlib, bounded).
#pragma once

#include "common/result.hpp"
#include "wire/records.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::tunnel {

enum class WsOpcode : std::uint8_t { text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

/// One message as it passed, reassembled from its frames.
struct WsMessage {
  WsOpcode opcode = WsOpcode::text;
  bool masked = false;      // its frames were masked (the visitor's side masks, the service's does not)
  bool compressed = false;  // sent deflated (RSV1 on its first frame)
  /// The payload's size: inflated when it was compressed (as far as it was inflated; see `inflate_cut`).
  std::uint64_t size = 0;
  /// Payload bytes sent on the connection (masked, deflated) for this message.
  std::uint64_t wire_size = 0;
  wire::Bytes preview;  // the first bytes of the payload, unmasked and inflated, up to the preview limit
  /// Inflating stopped at the bound: `size` counts only what was inflated, and the stream's later
  /// compressed messages cannot be inflated (their context is lost) unless it resets the context.
  bool inflate_cut = false;
  /// A compressed message that could not be inflated (a context lost earlier, or bytes zlib refused).
  bool undecoded = false;
  std::optional<std::uint16_t> close_code;  // a close frame's status code, when it has one
  std::string close_reason;                 // and its reason (UTF-8 as sent)

  bool preview_cut() const { return preview.size() < size; }
};

/// permessage-deflate as the handshake's answer agreed it, seen from one direction.
struct WsDeflate {
  bool enabled = false;
  bool no_context_takeover = false;  // the sender resets its compression context after each message
  int window_bits = 15;              // the sender's LZ77 window (8 to 15)
};

/// What a reader keeps and how far it follows.
struct WsReaderLimits {
  std::size_t preview = std::size_t{64} << 10;           // of each message's payload
  std::uint64_t max_inflated = std::uint64_t{16} << 20;  // inflated bytes per message, at most
};

/// The permessage-deflate parameters that `Sec-WebSocket-Extensions` (the answer's) agreed for the
/// messages sent by the visitor (`from_client`) or by the service; disabled when it names none.
WsDeflate ws_deflate_from_header(std::string_view extensions, bool from_client);

/// One unfragmented frame as a client sends it (RFC 6455 5.2): masked with `mask`, uncompressed.
wire::Bytes ws_client_frame(WsOpcode opcode, std::span<const std::uint8_t> payload, const std::uint8_t (&mask)[4]);

/// Reads one direction of a WebSocket connection from its bytes in the order they passed, in pieces
/// of any size. A stream that breaks the framing rules makes `feed` fail once; the reader then reads
/// nothing more of it (the bytes still pass: reading is only for showing them).
class WsFrameReader {
 public:
  explicit WsFrameReader(WsDeflate deflate = {}, WsReaderLimits limits = {});
  ~WsFrameReader();
  WsFrameReader(const WsFrameReader&) = delete;
  WsFrameReader& operator=(const WsFrameReader&) = delete;

  /// Reads `bytes`, appending each message completed by them to `out`. Fails with the rule broken.
  Result<void> feed(std::span<const std::uint8_t> bytes, std::vector<WsMessage>& out);

  /// True after a failure: nothing more is read.
  bool stopped() const { return stopped_; }

  /// True between messages: no frame, nor fragmented message, is under way (a message of ours may go in).
  bool between_messages() const { return !stopped_ && head_have_ == 0 && !in_payload_ && !message_; }

 private:
  struct Inflater;
  Result<void> fail_once(std::string text);
  Result<void> header_done();
  void payload(std::span<const std::uint8_t> bytes);
  void keep(WsMessage& m, std::span<const std::uint8_t> bytes) const;
  void inflate(WsMessage& m, std::span<const std::uint8_t> bytes);
  Result<void> frame_done(std::vector<WsMessage>& out);
  WsMessage& current() { return (opcode_ & 0x8) != 0 ? control_ : *message_; }

  WsDeflate deflate_;
  WsReaderLimits limits_;
  std::unique_ptr<Inflater> inflater_;
  bool context_lost_ = false;  // a message was inflated only in part, so later ones cannot be

  // The frame being read.
  std::uint8_t head_[14] = {};
  std::size_t head_have_ = 0;
  bool fin_ = false;
  std::uint8_t opcode_ = 0;
  bool masked_ = false;
  std::uint8_t mask_[4] = {};
  std::uint64_t remaining_ = 0;  // payload bytes of the frame still to come
  std::uint64_t offset_ = 0;     // payload bytes of the frame read so far (for the mask)
  bool in_payload_ = false;
  wire::Bytes scratch_;  // one piece of payload, unmasked

  std::optional<WsMessage> message_;  // a data message under way (its first frame seen)
  WsMessage control_;                 // the control frame under way
  bool stopped_ = false;
};

}  // namespace tulvex::tunnel
