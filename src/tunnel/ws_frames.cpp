// The WebSocket frame reader: a header read across pieces, payloads unmasked and kept up to the preview
// limit, messages reassembled from their fragments, and deflated ones inflated by zlib up to a bound.
#include "tunnel/ws_frames.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace tulvex::tunnel {

namespace {

/// The bytes of a frame header given its second byte: 2, the extended length, and the mask key.
std::size_t header_size(std::uint8_t second) {
  // Example: a second byte of 0xFE has the mask bit set and len7 126, giving 2 + 2 + 4 = 8 bytes.
  // The largest result, 2 + 8 + 4 = 14, is exactly what `head_` can hold.
  const std::uint8_t len7 = second & 0x7f;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((second & 0x80) != 0 ? 4 : 0);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because `std::equal` reads as many characters from `b` as `a`
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Example: "permessage-deflate; client_max_window_bits=12; server_no_context_takeover" gives
// window_bits 12 and no_context_takeover false for the client, but 15 and true for the server.
WsDeflate ws_deflate_from_header(std::string_view extensions, bool from_client) {
  // Extensions are separated by commas, parameters by semicolons; the first permessage-deflate wins.
  while (!extensions.empty()) {
    const std::size_t comma = extensions.find(',');
    std::string_view ext = extensions.substr(0, comma);
    // The list is shortened before the name is checked, so that `continue` moves on to the next
    // extension and the loop ends after the last.
    extensions = comma == std::string_view::npos ? std::string_view{} : extensions.substr(comma + 1);
    std::size_t semi = ext.find(';');
    if (!iequals(trim(ext.substr(0, semi)), "permessage-deflate")) continue;
    WsDeflate d;
    d.enabled = true;
    const std::string_view side = from_client ? "client_" : "server_";
    while (semi != std::string_view::npos) {
      ext = ext.substr(semi + 1);
      semi = ext.find(';');
      const std::string_view param = trim(ext.substr(0, semi));
      const std::size_t eq = param.find('=');
      const std::string_view name = trim(param.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // Skips the other direction's parameters, and names with nothing after the prefix.
      if (name.size() <= side.size() || !iequals(name.substr(0, side.size()), side)) continue;
      const std::string_view rest = name.substr(side.size());
      if (iequals(rest, "no_context_takeover")) {
        d.no_context_takeover = true;
      } else if (iequals(rest, "max_window_bits") && !value.empty()) {
        int bits = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bits);
        // The whole value must be a number from 8 to 15. For "12x" or "16" the default of 15
        // stays.
        if (ec == std::errc{} && end == value.data() + value.size() && bits >= 8 && bits <= 15) d.window_bits = bits;
      }
    }
    return d;
  }
  return {};
}

/// A raw-deflate zlib stream (inflating with the largest window reads any smaller one).
struct WsFrameReader::Inflater {
  z_stream z{};
  bool ok = false;
  // Negative window bits tell zlib to expect raw deflate data without a zlib header or checksum.
  // If setting up fails, `ok` stays false: the destructor then skips `inflateEnd`, and
  // `header_done` marks the message undecoded.
  Inflater() { ok = inflateInit2(&z, -15) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
  // A copy would share zlib's internal state, and both destructors would release it.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

wire::Bytes ws_client_frame(WsOpcode opcode, std::span<const std::uint8_t> payload, const std::uint8_t (&mask)[4]) {
  wire::Bytes frame;
  // 14 is the largest header: 2 fixed bytes, 8 of extended length and 4 of mask key.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t n = payload.size();
  // The shortest length form that fits is used, high byte first: 300 bytes are written as 126 with
  // the mask bit, then 0x01 0x2C.
  if (n < 126) {
    frame.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    frame.push_back(0x80 | 126);
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.push_back(static_cast<std::uint8_t>(n));
  } else {
    frame.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  frame.insert(frame.end(), mask, mask + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
  return frame;
}

WsFrameReader::WsFrameReader(WsDeflate deflate, WsReaderLimits limits) : deflate_(deflate), limits_(limits) {}

// Defined here, where `Inflater` is a complete type, as the `unique_ptr` needs that to delete it.
WsFrameReader::~WsFrameReader() = default;

// Setting `stopped_` keeps the loop in `feed` from running again, so later calls return success
// without reading and the error is reported once. A message under way is dropped.
Result<void> WsFrameReader::fail_once(std::string text) {
  stopped_ = true;
  message_.reset();
  return fail(std::move(text));
}

Result<void> WsFrameReader::feed(std::span<const std::uint8_t> bytes, std::vector<WsMessage>& out) {
  std::size_t i = 0;
  while (!stopped_ && i < bytes.size()) {
    // The header is gathered in two steps, because its full size is known only from its second
    // byte. When the piece ends early, `head_` and `head_have_` keep what was read for the next
    // call.
    if (!in_payload_) {
      while (head_have_ < 2 && i < bytes.size()) head_[head_have_++] = bytes[i++];
      if (head_have_ < 2) break;
      const std::size_t need = header_size(head_[1]);
      while (head_have_ < need && i < bytes.size()) head_[head_have_++] = bytes[i++];
      if (head_have_ < need) break;
      if (auto r = header_done(); !r) return r;
      // A frame without payload must be finished here. The payload branch runs only when more
      // bytes are at hand, so an empty ping ending a piece would otherwise wait for later traffic.
      if (remaining_ == 0)
        if (auto r = frame_done(out); !r) return r;
      continue;
    }
    // The minimum is taken in 64 bits, since a frame may be longer than `size_t` can express; the
    // result is at most what is left of the piece, so the cast loses nothing.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
    payload(bytes.subspan(i, take));
    i += take;
    remaining_ -= take;
    if (remaining_ == 0)
      if (auto r = frame_done(out); !r) return r;
  }
  return {};
}

Result<void> WsFrameReader::header_done() {
  const std::uint8_t b0 = head_[0];
  const bool fin = (b0 & 0x80) != 0;
  const bool rsv1 = (b0 & 0x40) != 0;
  const std::uint8_t opcode = b0 & 0x0f;
  const std::uint8_t len7 = head_[1] & 0x7f;
  masked_ = (head_[1] & 0x80) != 0;
  std::size_t at = 2;
  std::uint64_t length = len7;
  if (len7 == 126) {
    length = (std::uint64_t{head_[2]} << 8) | head_[3];
    at = 4;
  } else if (len7 == 127) {
    length = 0;
    for (std::size_t k = 2; k < 10; ++k) length = (length << 8) | head_[k];
    at = 10;
    if ((length >> 63) != 0) return fail_once("a frame length with its top bit set");
  }
  if (masked_) std::copy(head_ + at, head_ + at + 4, mask_);
  // The header is used up, so the next one is gathered from index 0; `between_messages` also
  // relies on this count being zero.
  head_have_ = 0;

  if ((b0 & 0x30) != 0) return fail_once("a frame with RSV2 or RSV3 set");
  // Bit 0x8 marks control frames. They are collected in `control_`, apart from `message_`, so a
  // ping between two fragments leaves the unfinished data message untouched.
  if ((opcode & 0x8) != 0) {
    if (opcode != 0x8 && opcode != 0x9 && opcode != 0xa)
      return fail_once("a frame with the reserved opcode " + std::to_string(opcode));
    if (!fin) return fail_once("a fragmented control frame");
    if (length > 125) return fail_once("a control frame of " + std::to_string(length) + " bytes (at most 125)");
    if (rsv1) return fail_once("a control frame with RSV1 set");
    control_ = WsMessage{};
    control_.opcode = static_cast<WsOpcode>(opcode);
    control_.masked = masked_;
  } else if (opcode == 0) {
    if (!message_) return fail_once("a continuation frame with no message under way");
    if (rsv1) return fail_once("a continuation frame with RSV1 set");
  } else if (opcode == 1 || opcode == 2) {
    if (message_) return fail_once("a new message before the last one's final frame");
    if (rsv1 && !deflate_.enabled) return fail_once("a compressed frame on a connection without permessage-deflate");
    message_.emplace();
    message_->opcode = static_cast<WsOpcode>(opcode);
    message_->masked = masked_;
    message_->compressed = rsv1;
    if (rsv1) {
      // Without context takeover each compressed message starts with an empty window, so a new
      // inflater also ends an earlier loss. Otherwise one inflater serves successive messages,
      // whose data may refer back to earlier ones.
      if (deflate_.no_context_takeover || !inflater_) {
        inflater_ = std::make_unique<Inflater>();
        context_lost_ = false;
      }
      // The message is still followed and delivered, but `payload` then adds only to its
      // `wire_size`.
      if (context_lost_ || !inflater_->ok) message_->undecoded = true;
    }
  } else {
    return fail_once("a frame with the reserved opcode " + std::to_string(opcode));
  }
  fin_ = fin;
  opcode_ = opcode;
  remaining_ = length;
  // The mask key starts again at its first byte in each frame, continuation frames included.
  offset_ = 0;
  in_payload_ = true;
  return {};
}

void WsFrameReader::keep(WsMessage& m, std::span<const std::uint8_t> bytes) const {
  // The inner minimum keeps the unsigned subtraction from wrapping. With a limit of 65536 and
  // 65000 bytes held, 536 of the next 1000 are kept.
  const std::size_t room = limits_.preview - std::min(limits_.preview, m.preview.size());
  const std::size_t n = std::min(room, bytes.size());
  m.preview.insert(m.preview.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// Handles one piece of a frame. Uncompressed bytes are counted and kept directly; compressed ones
// go through `inflate`, which adds to `size` what comes out.
void WsFrameReader::payload(std::span<const std::uint8_t> bytes) {
  WsMessage& m = current();
  m.wire_size += bytes.size();
  const bool inflating = m.compressed && !m.undecoded && !m.inflate_cut;
  if (!m.compressed && m.preview.size() >= limits_.preview) {
    // Past the preview only the count goes on: a large message costs no copy.
    m.size += bytes.size();
    offset_ += bytes.size();
    return;
  }
  if (m.compressed && !inflating) {
    offset_ += bytes.size();
    return;
  }
  scratch_.assign(bytes.begin(), bytes.end());
  // `offset_` carries the mask position across pieces: after a first piece of 5 bytes, the next
  // one starts with `mask_[1]`.
  if (masked_)
    for (std::size_t k = 0; k < scratch_.size(); ++k) scratch_[k] ^= mask_[(offset_ + k) & 3];
  offset_ += bytes.size();
  if (m.compressed) {
    inflate(m, scratch_);
  } else {
    m.size += scratch_.size();
    keep(m, scratch_);
  }
}

// Feeds one piece to zlib and drains the output in 16 KiB chunks, so memory use does not grow with
// the expansion. The zlib state lives on in `inflater_`, which lets a message span several pieces
// and frames.
void WsFrameReader::inflate(WsMessage& m, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 16 * 1024> chunk;
  z_stream& z = inflater_->z;
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = ::inflate(&z, Z_SYNC_FLUSH);
    const std::size_t made = chunk.size() - z.avail_out;
    if (made > 0) {
      // With 10240 bytes left to the bound and a full chunk of 16384 made, 10240 are counted and
      // kept, and the message is cut. Reaching the bound exactly also cuts it.
      const std::uint64_t allowed = limits_.max_inflated - std::min(limits_.max_inflated, m.size);
      const std::size_t counted = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, made));
      m.size += counted;
      keep(m, std::span<const std::uint8_t>(chunk.data(), counted));
      if (counted < made || m.size >= limits_.max_inflated) {
        // The bound: stop here. A sender that keeps its context makes the rest of the stream unreadable.
        m.inflate_cut = true;
        if (!deflate_.no_context_takeover) context_lost_ = true;
        return;
      }
    }
    if (rc == Z_STREAM_END || rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
      if (rc != Z_STREAM_END) {
        m.undecoded = true;
        context_lost_ = true;
      } else {
        // A final deflate block: the next message starts a fresh stream.
        inflateReset(&z);
      }
      return;
    }
    // A full chunk may mean that zlib holds more output, so the loop goes round again even when
    // the input is used up.
    if (z.avail_in == 0 && z.avail_out != 0) return;  // all read, nothing more to give
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return;
  }
}

Result<void> WsFrameReader::frame_done(std::vector<WsMessage>& out) {
  in_payload_ = false;
  // A control frame is complete in itself and is delivered at once, so it can come before a data
  // message that began earlier.
  if ((opcode_ & 0x8) != 0) {
    if (control_.opcode == WsOpcode::close) {
      if (control_.preview.size() == 1) return fail_once("a close frame with a 1-byte body");
      if (control_.preview.size() >= 2) {
        // The code is sent high byte first: 0x03 0xE8 is 1000. An empty body is allowed and leaves
        // `close_code` unset.
        control_.close_code = static_cast<std::uint16_t>((control_.preview[0] << 8) | control_.preview[1]);
        control_.close_reason.assign(control_.preview.begin() + 2, control_.preview.end());
      }
    }
    out.push_back(std::move(control_));
    control_ = WsMessage{};
    return {};
  }
  // `message_` stays set, so the continuation frames that follow add to it.
  if (!fin_) return {};
  WsMessage& m = *message_;
  if (m.compressed && !m.undecoded && !m.inflate_cut) {
    // RFC 7692 7.2.2: the sender removed the empty stored block that ends each message; put it back.
    static constexpr std::uint8_t tail[] = {0x00, 0x00, 0xff, 0xff};
    inflate(m, tail);
  }
  out.push_back(std::move(m));
  // Emptying `message_` is what lets `header_done` accept the next data message. `m` refers into
  // it and must not be used afterwards.
  message_.reset();
  return {};
}

}  // namespace tulvex::tunnel
