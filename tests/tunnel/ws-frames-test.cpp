// The WebSocket frame reader on a table of frame sequences, each read whole, one byte at a time and in
// uneven pieces; deflated messages made here with zlib as a sender would make them.
#include "tunnel/ws_frames.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

namespace tulvex {
namespace {

using tunnel::WsDeflate;
using tunnel::WsFrameReader;
using tunnel::WsMessage;
using tunnel::WsOpcode;
using tunnel::WsReaderLimits;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

/// One frame as a sender writes it; masked when `mask` is given.
Bytes frame(std::uint8_t opcode, const Bytes& payload, bool fin = true, bool rsv1 = false,
            std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt) {
  // Nothing is checked here: a reserved opcode, a ping of 126 bytes or a fragmented ping is
  // written as asked, which is how the refusal cases get their broken frames. The opcode must stay
  // below 16, or its upper bits would run into the flag bits.
  Bytes f;
  // A final compressed text frame starts with 0x80 | 0x40 | 1 = 0xc1; a middle fragment starts
  // with 0x00.
  f.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode));
  const std::uint8_t m = mask ? 0x80 : 0;
  // The shortest length form that fits is used: 5 gives 05; 300 gives 7e 01 2c; 100000 gives 7f
  // and then 00 00 00 00 00 01 86 a0. A mask adds 0x80 to the first of these bytes.
  if (payload.size() < 126) {
    f.push_back(static_cast<std::uint8_t>(m | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(m | 126);
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    f.push_back(m | 127);
    // High byte first. The size is widened before the shift because shifting a 32-bit size_t by 56
    // would be undefined.
    for (int k = 7; k >= 0; --k) f.push_back(static_cast<std::uint8_t>(std::uint64_t{payload.size()} >> (8 * k)));
  }
  if (mask) f.insert(f.end(), mask->begin(), mask->end());
  // XOR with the same key undoes itself, so the reader gets the payload back by repeating this
  // step; k & 3 restarts the four-byte key at every fourth byte.
  for (std::size_t k = 0; k < payload.size(); ++k) f.push_back(payload[k] ^ (mask ? (*mask)[k & 3] : 0));
  return f;
}

Bytes text(std::string_view s, bool fin = true) { return frame(1, bytes(s), fin); }
Bytes cont(std::string_view s, bool fin = true) { return frame(0, bytes(s), fin); }
constexpr std::array<std::uint8_t, 4> kMask{0x37, 0xfa, 0x21, 0x3d};

/// A permessage-deflate sender: messages deflated on one raw stream, each ended by a sync flush whose
/// trailing 00 00 ff ff is removed (RFC 7692); with `reset`, a fresh context per message.
class Deflater {
 public:
  explicit Deflater(bool reset = false) : reset_(reset) {
    // Negative window bits make zlib write raw deflate data with a 32 KiB window and no zlib
    // header or checksum, the form the extension carries.
    deflateInit2(&z_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  }
  ~Deflater() { deflateEnd(&z_); }
  // Unless reset_ is set, a result can refer back to text of earlier calls, so messages must reach
  // the reader in the order they were made here.
  Bytes message(std::string_view s) {
    if (reset_) deflateReset(&z_);
    Bytes out(s.size() + 64);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z_.avail_in = static_cast<uInt>(s.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    // A sync flush pushes out all pending input and ends on a byte boundary without ending the
    // stream, so the next call can go on from the same window.
    deflate(&z_, Z_SYNC_FLUSH);
    const std::size_t made = out.size() - z_.avail_out;
    EXPECT_GE(made, 4u);
    out.resize(made >= 4 ? made - 4 : 0);  // without the trailing 00 00 ff ff
    return out;
  }

 private:
  // Zeroed before deflateInit2 reads it: null zalloc and zfree select zlib's own allocator.
  z_stream z_{};
  bool reset_;
};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string preview_text(const WsMessage& m) { return std::string(m.preview.begin(), m.preview.end()); }

/// What a message reads as in the table: opcode, flags and text.
std::string describe(const WsMessage& m) {
  std::string s;
  switch (m.opcode) {
    case WsOpcode::text: s = "text"; break;
    case WsOpcode::binary: s = "binary"; break;
    case WsOpcode::close: s = "close"; break;
    case WsOpcode::ping: s = "ping"; break;
    case WsOpcode::pong: s = "pong"; break;
  }
  if (m.masked) s += " masked";
  if (m.compressed) s += " deflated";
  if (m.undecoded) s += " undecoded";
  if (m.inflate_cut) s += " inflate-cut";
  if (m.close_code) s += " " + std::to_string(*m.close_code);
  // For a close the size counts the two code bytes too: code 1000 with "bye" reads "close 1000
  // [bye] 5".
  s += " [" + (m.opcode == WsOpcode::close ? m.close_reason : preview_text(m)) + "] " + std::to_string(m.size);
  return s;
}

struct Reading {
  std::vector<std::string> messages;
  std::string failure;  // empty when every byte was read
};

/// Feeds `stream` in pieces of `piece` bytes (0: whole).
Reading read(const Bytes& stream, std::size_t piece, WsDeflate deflate = {}, WsReaderLimits limits = {}) {
  // One reader serves the whole stream, so half-read headers, fragments and the inflate window
  // have to survive from one feed to the next.
  WsFrameReader reader(deflate, limits);
  std::vector<WsMessage> out;
  Reading run;
  const std::size_t step = piece == 0 ? stream.size() : piece;
  for (std::size_t at = 0; at < stream.size() && run.failure.empty(); at += step) {
    const auto r = reader.feed(std::span(stream).subspan(at, std::min(step, stream.size() - at)), out);
    if (!r) run.failure = r.error().text;
  }
  // Also done after a failure, so messages completed before the fault are kept, even those from
  // the very feed call that failed.
  for (const auto& m : out) run.messages.push_back(describe(m));
  return run;
}

TEST(WsFrameReader, ReadsMessagesWhateverThePieces) {
  const WsDeflate deflate{true, false, 15};
  const WsDeflate deflate_reset{true, true, 15};
  Deflater keeps;
  const Bytes first = keeps.message("hello hello hello hello");
  const Bytes second = keeps.message("hello hello hello hello");  // only back-references to the first
  Deflater resets(true);
  const Bytes fresh1 = resets.message("abcabcabcabc");
  const Bytes fresh2 = resets.message("abcabcabcabc");
  // Past 65535, so it needs the 64-bit length, and past the default preview: the described text
  // stops at 65536 characters while the size says 100000.
  const Bytes big(100'000, 'z');
  struct Case {
    std::string_view name;
    Bytes stream;
    std::vector<std::string> messages;
    WsDeflate deflate{};
  };
  // A control frame is reported as soon as it is read, so both p1 and p2 come ahead of the text
  // whose fragments surround them. In the fragmented deflated message RSV1 is set on the first
  // frame and left clear on the continuation. Masked deflated frames are deflated first and masked
  // after.
  const Case cases[] = {
      {"one text frame", text("hello"), {"text [hello] 5"}},
      {"a masked binary frame",
       frame(2, bytes("\x01\x02\x03\x04\x05"), true, false, kMask),
       {"binary masked [\x01\x02\x03\x04\x05] 5"}},
      {"an empty message", text(""), {"text [] 0"}},
      {"fragmented", join({text("Hel", false), cont("lo, ", false), cont("world")}), {"text [Hello, world] 12"}},
      {"control frames between fragments",
       join({text("ab", false), frame(9, bytes("p1")), cont("cd", false), frame(10, bytes("p2")), cont("ef")}),
       {"ping [p1] 2", "pong [p2] 2", "text [abcdef] 6"}},
      {"a close with code and reason", frame(8, join({Bytes{0x03, 0xe8}, bytes("bye")})), {"close 1000 [bye] 5"}},
      {"a close without a body", frame(8, {}), {"close [] 0"}},
      {"16- and 64-bit lengths",
       join({text(std::string(300, 'a')), frame(2, big)}),
       {"text [" + std::string(300, 'a') + "] 300", "binary [" + std::string(65536, 'z') + "] 100000"}},
      {"deflated, the context kept between messages",
       join({frame(1, first, true, true), frame(1, second, true, true)}),
       {"text deflated [hello hello hello hello] 23", "text deflated [hello hello hello hello] 23"},
       deflate},
      {"deflated in fragments, a ping between",
       join({frame(1, Bytes(first.begin(), first.begin() + 3), false, true), frame(9, {}),
             frame(0, Bytes(first.begin() + 3, first.end()))}),
       {"ping [] 0", "text deflated [hello hello hello hello] 23"},
       deflate},
      {"deflated without context takeover, masked",
       join({frame(1, fresh1, true, true, kMask), frame(1, fresh2, true, true, kMask), text("plain")}),
       {"text masked deflated [abcabcabcabc] 12", "text masked deflated [abcabcabcabc] 12", "text [plain] 5"},
       deflate_reset},
  };
  for (const Case& c : cases) {
    // Pieces of 1, 3 and 7 bytes end inside headers, extended lengths and mask keys; 4096 splits
    // the long message's payload.
    for (const std::size_t piece :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Reading run = read(c.stream, piece, c.deflate);
      EXPECT_EQ(run.failure, "");
      EXPECT_EQ(run.messages, c.messages);
    }
  }
}

TEST(WsFrameReader, RefusesBrokenFramingOnceAndThenReadsNothing) {
  // Final binary, no mask, length code 127; the eight length bytes then start with 0x80, which
  // makes 2^63 + 1 in all.
  Bytes top_bit = {0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    std::string_view name;
    Bytes stream;
    std::string failure;
    std::vector<std::string> before;  // messages read before the fault
  };
  // 0xa1 is 0x80 | 0x20 | 1, a final text frame with RSV2. A one-byte close body is refused since
  // a close code takes two bytes.
  const Case cases[] = {
      {"a control frame over 125 bytes", frame(9, Bytes(126, 'p')), "a control frame of 126 bytes (at most 125)", {}},
      {"a fragmented ping", frame(9, bytes("p"), false), "a fragmented control frame", {}},
      {"a continuation with nothing under way",
       join({text("ok"), cont("x")}),
       "a continuation frame with no message under way",
       {"text [ok] 2"}},
      {"a new message before the last ended",
       join({text("a", false), text("b")}),
       "a new message before the last one's final frame",
       {}},
      {"RSV2", Bytes{0xa1, 0x00}, "a frame with RSV2 or RSV3 set", {}},
      {"a reserved data opcode", frame(3, bytes("x")), "a frame with the reserved opcode 3", {}},
      {"a reserved control opcode", frame(0xb, bytes("x")), "a frame with the reserved opcode 11", {}},
      {"a 64-bit length with its top bit set", top_bit, "a frame length with its top bit set", {}},
      {"deflated without the extension",
       frame(1, bytes("x"), true, true),
       "a compressed frame on a connection without permessage-deflate",
       {}},
      {"a close with a 1-byte body", frame(8, Bytes{0x03}), "a close frame with a 1-byte body", {}},
  };
  for (const Case& c : cases) {
    // Fed whole, the reader already holds "after" when it meets the fault and must stop by itself;
    // fed by single bytes, read() stops the feeding.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // Whatever follows the fault is not read.
      const Reading run = read(join({c.stream, text("after")}), piece);
      EXPECT_EQ(run.failure, c.failure);
      EXPECT_EQ(run.messages, c.before);
    }
  }
}

TEST(WsFrameReader, KeepsOnlyThePreviewAndBoundsInflating) {
  // An uncompressed message past the preview: counted whole, kept in part.
  WsReaderLimits small;
  small.preview = 10;
  small.max_inflated = 1000;
  WsFrameReader plain({}, small);
  std::vector<WsMessage> out;
  ASSERT_TRUE(plain.feed(text(std::string(5000, 'q')), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size, 5000u);
  EXPECT_EQ(out[0].wire_size, 5000u);
  EXPECT_EQ(preview_text(out[0]), std::string(10, 'q'));
  EXPECT_TRUE(out[0].preview_cut());

  // A small deflated message that inflates past the bound (a "bomb") is followed only to the bound;
  // with the context kept, the next deflated message of that stream cannot be read, but plain ones can.
  Deflater keeps;
  const Bytes bomb = keeps.message(std::string(1'000'000, 'A'));
  // Made after the bomb on the same stream, so it may refer back to text that the reader, having
  // stopped at 1000 bytes, never inflated.
  const Bytes next = keeps.message("after");
  ASSERT_LT(bomb.size(), 2000u);
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    const Reading run = read(join({frame(1, bomb, true, true), frame(1, next, true, true), text("plain")}), piece,
                             WsDeflate{true, false, 15}, small);
    EXPECT_EQ(run.failure, "");
    // The cut message reports the 1000 bytes inflated up to the bound, not the million it stands
    // for, with the preview still at 10. The undecoded one reports no text and size 0.
    EXPECT_EQ(run.messages, (std::vector<std::string>{"text deflated inflate-cut [AAAAAAAAAA] 1000",
                                                      "text deflated undecoded [] 0", "text [plain] 5"}));
  }
  // Without context takeover the next one starts afresh and reads.
  Deflater resets(true);
  const Bytes bomb2 = resets.message(std::string(1'000'000, 'A'));
  const Bytes next2 = resets.message("after");
  const Reading run =
      read(join({frame(1, bomb2, true, true), frame(1, next2, true, true)}), 0, WsDeflate{true, true, 15}, small);
  EXPECT_EQ(run.messages,
            (std::vector<std::string>{"text deflated inflate-cut [AAAAAAAAAA] 1000", "text deflated [after] 5"}));
  // Bytes zlib refuses make that message undecoded, not the stream broken.
  const Reading garbage =
      read(join({frame(2, Bytes{0xff, 0xff, 0xff}, true, true), text("x")}), 0, WsDeflate{true, true, 15});
  EXPECT_EQ(garbage.failure, "");
  EXPECT_EQ(garbage.messages, (std::vector<std::string>{"binary deflated undecoded [] 0", "text [x] 1"}));
}

TEST(WsFrameReader, DeflateParametersFromTheAnswer) {
  struct Case {
    std::string_view header;
    bool from_client;
    WsDeflate expected;
  };
  // Parameters of the other side are ignored: client_no_context_takeover counts when from_client
  // is true and not otherwise. The extension name matches in any case, a quoted 9 reads as 9,
  // another extension ahead in the list is passed over, and window bits of 99 leave the default
  // 15.
  const Case cases[] = {
      {"", true, {}},
      {"x-webkit-deflate-frame", false, {}},
      {"permessage-deflate", true, {true, false, 15}},
      {"permessage-deflate; client_no_context_takeover", true, {true, true, 15}},
      {"permessage-deflate; client_no_context_takeover", false, {true, false, 15}},
      {"Permessage-Deflate ; server_max_window_bits=10; server_no_context_takeover", false, {true, true, 10}},
      {"foo, permessage-deflate; client_max_window_bits=\"9\"", true, {true, false, 9}},
      {"permessage-deflate; server_max_window_bits=99", false, {true, false, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + (c.from_client ? " (client)" : " (server)"));
    const WsDeflate d = tunnel::ws_deflate_from_header(c.header, c.from_client);
    EXPECT_EQ(d.enabled, c.expected.enabled);
    EXPECT_EQ(d.no_context_takeover, c.expected.no_context_takeover);
    EXPECT_EQ(d.window_bits, c.expected.window_bits);
  }
}

}  // namespace
}  // namespace tulvex
