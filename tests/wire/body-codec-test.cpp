// Body arrays: encoder output, and the scalar, portable and AVX2 decoders agreeing on every input.
#include "wire/body_codec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tulvex::wire::body_codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

const DecodePath kPaths[] = {DecodePath::scalar, DecodePath::portable, DecodePath::avx2, DecodePath::automatic};

const char* name(DecodePath p) {
  switch (p) {
    case DecodePath::scalar: return "scalar";
    case DecodePath::portable: return "portable";
    case DecodePath::avx2: return "avx2";
    default: return "automatic";
  }
}

std::string encoded(const Bytes& b) {
  std::string s;
  encode(b, s);
  return s;
}

// Decodes `text` whole (the array must fill it) with one path.
std::optional<Bytes> decoded(std::string_view text, DecodePath path) {
  Bytes out;
  std::size_t pos = 0;
  if (!decode(text, pos, out, path)) return std::nullopt;
  // decode stops behind the closing bracket, so "[1]x" leaves pos at 3 of 4; this check turns that
  // into a refusal, as the reference does.
  if (pos != text.size()) return std::nullopt;
  return out;
}

// The reference decoder: straightforward and independent of the codec.
std::optional<Bytes> reference(std::string_view s) {
  std::size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  if (s.empty() || s[0] != '[') return std::nullopt;
  ++i;
  ws();
  Bytes out;
  // The empty array is taken here because the loop below wants a number first; that is also how
  // "[1,]" is refused while "[ ]" is read.
  if (i < s.size() && s[i] == ']') return i + 1 == s.size() ? std::optional<Bytes>(out) : std::nullopt;
  for (;;) {
    ws();
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    const std::string digits(s.substr(start, i - start));
    // The limit of three digits comes before stoi, which would throw on a number too long for an
    // int. A single "0" passes, "00" and "01" do not; "-1" stops here too, having no digits.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    const int v = std::stoi(digits);
    if (v > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
    ws();
    // Has to precede the two reads of s[i]: "[1" runs out here.
    if (i == s.size()) return std::nullopt;
    if (s[i] == ']') return i + 1 == s.size() ? std::optional<Bytes>(out) : std::nullopt;
    // "[1.0]" and "[1e2]" end here, since the digits stop before '.' or 'e'.
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

TEST(BodyEncode, WritesEveryByteValueInDecimal) {
  Bytes all(256);
  std::string expected = "[";
  for (int v = 0; v < 256; ++v) {
    all[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
    expected += std::to_string(v) + (v == 255 ? "]" : ",");
  }
  EXPECT_EQ(encoded(all), expected);
  EXPECT_EQ(encoded({}), "[]");
  EXPECT_EQ(encoded({255}), "[255]");
  EXPECT_EQ(encoded({0, 0}), "[0,0]");
}

TEST(BodyEncode, AppendsAcrossChunks) {
  std::mt19937 rng(7);
  Bytes big(10'000);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());
  std::string out = "prefix:";
  // Appended behind text that is already there, which has to survive unchanged.
  encode(big, out);
  std::string expected = "prefix:[";
  for (std::size_t i = 0; i < big.size(); ++i) expected += std::to_string(big[i]) + (i + 1 == big.size() ? "]" : ",");
  EXPECT_EQ(out, expected);
}

TEST(BodyDecode, RoundTripsOnEveryPath) {
  if (!avx2_available()) GTEST_LOG_(INFO) << "no AVX2 on this CPU: the avx2 path runs as portable";
  std::mt19937 rng(42);
  // Entries 3 and 6 are filled by index just below, so a body added ahead of them would shift
  // those fills. Zeros give the densest text, two characters a byte, and 255s the widest, four.
  std::vector<Bytes> bodies = {{}, {0}, {255}, Bytes(256), Bytes(100'000, 0), Bytes(100'000, 255), Bytes(3'000'017)};
  for (int v = 0; v < 256; ++v) bodies[3][static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
  for (auto& b : bodies[6]) b = static_cast<std::uint8_t>(rng());
  for (std::size_t n = 1; n < 200; ++n) {  // every length around the 64-byte blocks
    Bytes b(n);
    // For every third length the values have one digit: n of them make 2n + 1 characters, so 30
    // give 61 and 33 give 67, on either side of a 64-byte block. The other lengths mix one to
    // three digits.
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % (n % 3 == 0 ? 10 : 256));
    bodies.push_back(std::move(b));
  }
  for (const auto& body : bodies) {
    const std::string text = encoded(body);
    for (const auto path : kPaths) {
      SCOPED_TRACE(std::string(name(path)) + " size " + std::to_string(body.size()));
      const auto back = decoded(text, path);
      ASSERT_TRUE(back);
      ASSERT_EQ(*back, body);
    }
  }
}

TEST(BodyDecode, AppendsAndStopsAfterTheArray) {
  const std::string text = R"("body":[1,2,3],"x":[9])";
  for (const auto path : kPaths) {
    SCOPED_TRACE(name(path));
    Bytes out = {7};
    // '[' is at index 7, after the quoted name of six characters and the colon; the array's seven
    // characters end at 13, so pos must come back as 14, on the comma. The 7 already in out has to
    // stay in front.
    std::size_t pos = 7;
    ASSERT_TRUE(decode(text, pos, out, path));
    EXPECT_EQ(out, (Bytes{7, 1, 2, 3}));
    EXPECT_EQ(pos, 14u);
    pos = 0;
    EXPECT_FALSE(decode(text, pos, out, path));  // not at '['
  }
}

TEST(BodyDecode, RefusesAndAcceptsLikeTheReference) {
  const std::string_view cases[] = {
      "[]",   "[ ]",   "[\n]",   "[0]",   "[ 1 , 2 ]", "[\t255\r\n,0]", "[256]",   "[-1]",   "[-0]",
      "[+1]", "[1.0]", "[1e2]",  "[1E2]", "[01]",      "[00]",          "[0001]",  "[1000]", "[999]",
      "[1,]", "[,1]",  "[1,,2]", "[1 2]", "[\"1\"]",   "[null]",        "[[1]]",   "[1",     "[",
      "[1,",  "]",     "",       "[1]]",  "[1]x",      "[ 1\v]",        "[1\x00]", "[0x1]",  "[1,2,3,4,5,6,7,8,9]",
  };
  for (const auto text : cases) {
    const auto expected = reference(text);
    for (const auto path : kPaths) {
      SCOPED_TRACE(std::string(name(path)) + ": " + std::string(text));
      // Two empty optionals count as agreement, and so do equal bytes; a path that accepts what
      // the reference refuses fails.
      EXPECT_EQ(decoded(text, path), expected);
    }
  }
}

// Long arrays with one flaw (or harmless whitespace) placed anywhere, so that it falls inside, at the
// edge of, or between the fast paths' 64-byte blocks: every path must agree with the reference.
TEST(BodyDecode, FastPathsAgreeWithReferenceOnPerturbedArrays) {
  std::mt19937 rng(1234);
  const std::string_view inserts[] = {" ", "\n", "256", "999", "-1",   "01", "00",  "1.5", "1e1",
                                      ",", "x",  "]",   "[",   "1000", "\"", "\t,", " 7 "};
  for (int round = 0; round < 4000; ++round) {
    Bytes body(rng() % 300 + 1);
    const bool small_values = round % 4 == 0;
    for (auto& b : body) b = static_cast<std::uint8_t>(small_values ? rng() % 10 : rng());
    std::string text = encoded(body);
    // About a third of the rounds make no edit, so valid arrays are tried as well.
    const int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // From 1 to the last index: the opening bracket stays, the closing one may be hit. In
      // "[12,3]" a space put in at 3 gives "[12 ,3]", which is read; at 2 it gives "[1 2,3]",
      // which is refused.
      const std::size_t at = 1 + rng() % (text.size() - 1);
      const auto ins = inserts[rng() % std::size(inserts)];
      if (rng() % 2)
        text.insert(at, ins);
      else
        text.replace(at, 1, ins);
    }
    const auto expected = reference(text);
    for (const auto path : kPaths) {
      SCOPED_TRACE(std::string(name(path)) + ": " + text);
      ASSERT_EQ(decoded(text, path), expected);
    }
  }
}

}  // namespace
}  // namespace tulvex::wire::body_codec
