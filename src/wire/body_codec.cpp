// Table-driven encoder and single-pass decoders (scalar, SWAR, AVX2) for body byte arrays.
#include "wire/body_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define TULVEX_HAVE_AVX2_PATH 1
#include <immintrin.h>
#endif

namespace tulvex::wire::body_codec {
namespace {

// ---------------------------------------------------------------------------------------------
// Encoding: one table entry per byte value holds its decimal digits followed by a comma.

struct Entry {
  char text[4];
  std::uint32_t len;
};

constexpr std::array<Entry, 256> make_table() {
  std::array<Entry, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    Entry e{};
    unsigned n = 0;
    if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) e.text[n++] = static_cast<char>('0' + v / 10 % 10);
    e.text[n++] = static_cast<char>('0' + v % 10);
    e.text[n++] = ',';
    e.len = n;
    t[v] = e;
  }
  return t;
}

constexpr std::array<Entry, 256> kTable = make_table();

// Bytes encoded per growth step of the output: the zero-fill of `resize` then stays in cache.
constexpr std::size_t kEncodeChunk = 4096;

// ---------------------------------------------------------------------------------------------
// Decoding.

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Output with a write index; grows `out` in steps so the fast paths write through a raw pointer.
struct Sink {
  std::vector<std::uint8_t>& out;
  std::size_t k;

  explicit Sink(std::vector<std::uint8_t>& o) : out(o), k(o.size()) {}
  std::uint8_t* room(std::size_t n) {
    if (k + n > out.size()) out.resize(std::max(k + n, out.size() + 4096));
    return out.data() + k;
  }
  void put(std::uint8_t v) {
    *room(1) = v;
    ++k;
  }
  void finish() { out.resize(k); }
};

enum class Step { error, more, done };

// Reads one element and its following separator, starting at optional whitespace before the element.
// This is the exact reference: every strictness rule lives here.
inline Step scalar_step(const char*& p, const char* end, Sink& sink) {
  while (p < end && is_ws(*p)) ++p;
  if (p == end || !is_digit(*p)) return Step::error;  // sign, string, null, nested value, ...
  unsigned v = static_cast<unsigned>(*p++ - '0');
  if (v == 0) {
    if (p < end && is_digit(*p)) return Step::error;  // leading zero
  } else {
    for (int i = 0; i < 2 && p < end && is_digit(*p); ++i) v = v * 10 + static_cast<unsigned>(*p++ - '0');
    if (p < end && is_digit(*p)) return Step::error;  // four or more digits
    if (v > 255) return Step::error;
  }
  if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return Step::error;  // fraction or exponent
  while (p < end && is_ws(*p)) ++p;
  if (p == end) return Step::error;
  sink.put(static_cast<std::uint8_t>(v));
  if (*p == ',') {
    ++p;
    return Step::more;
  }
  if (*p == ']') {
    ++p;
    return Step::done;
  }
  return Step::error;
}

// Positions (bit i = byte i) of commas, of '0' digits, and of bytes that are neither digits nor commas,
// in 64 bytes.
struct Masks {
  std::uint64_t commas;
  std::uint64_t zeros;
  std::uint64_t other;
};

// Portable classification, eight bytes per 64-bit word.
struct SwarClassifier {
  static std::uint64_t movemask(std::uint64_t high_bits) {
    return (((high_bits >> 7) & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56;
  }
  static Masks classify(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull, low7 = 0x7f7f7f7f7f7f7f7full;
    std::uint64_t commas = 0, zeros = 0, other = 0;
    for (int w = 0; w < 8; ++w) {
      std::uint64_t x;
      std::memcpy(&x, p + 8 * w, 8);
      const std::uint64_t t = x ^ (ones * '0');  // digits become 0..9
      const std::uint64_t nondigit = (((t & low7) + ones * (0x80 - 10)) | t) & high;
      const std::uint64_t zero = ~(((t & low7) + low7) | t) & high;
      const std::uint64_t u = x ^ (ones * ',');
      const std::uint64_t comma = ~(((u & low7) + low7) | u) & high;
      commas |= movemask(comma) << (8 * w);
      zeros |= movemask(zero) << (8 * w);
      other |= movemask(nondigit & ~comma) << (8 * w);
    }
    return {commas, zeros, other};
  }
};

// The bytes that hold an element of 1, 2 or 3 digits within the four bytes before its delimiter.
constexpr std::uint32_t kDigitMask[4] = {0, 0xff000000u, 0xffff0000u, 0xffffff00u};

// Takes the commas of a block that precede its first unusual byte and checks, on the bit masks, the
// shape of every element up to the last of them: no empty element, at most three digits, no leading
// zero. Returns that last comma's index, or -1 when the block has no complete element or a bad shape.
// The block starts at an element, so the elements are exactly the runs between its commas.
__attribute__((always_inline)) inline int block_shape(Masks& m) {
  if (m.other) m.commas &= (m.other & (0 - m.other)) - 1;
  if (!m.commas) return -1;
  const int last = 63 - __builtin_clzll(m.commas);
  const std::uint64_t region = last == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << last) - 1;
  const std::uint64_t digits = ~m.commas & region;  // no unusual byte before the last comma
  const std::uint64_t starts = ((m.commas << 1) | 1) & region;
  if (starts & m.commas) return -1;                                       // empty element
  if (digits & (digits >> 1) & (digits >> 2) & (digits >> 3)) return -1;  // four or more digits
  if (starts & m.zeros & (digits >> 1)) return -1;                        // leading zero
  return last;
}

// Converts the elements of one 64-byte block that end in a comma. `p` is the start of an element and
// p[-1] is a comma, so the four bytes before each delimiter lie inside the text. Returns false (and
// writes nothing) when the block holds no complete element or breaks a rule; the caller then takes
// one exact scalar step. On success `p` is just past the block's last comma.
__attribute__((always_inline)) inline bool convert_block(const char*& p, Masks m, Sink& sink) {
  const int last = block_shape(m);
  if (last < 0) return false;
  std::uint8_t* const dst = sink.room(32);
  const char* const base = p;  // a local copy: stores through `dst` could otherwise alias `p`
  unsigned start = 0, n = 0, any = 0;
  for (std::uint64_t c = m.commas; c; c &= c - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctzll(c));
    // The digits are the top i - start bytes of the four before the comma; as values 0..9.
    std::uint32_t w;
    std::memcpy(&w, base + i - 4, 4);
    const std::uint32_t keep = kDigitMask[i - start];
    const std::uint32_t d = (w & keep) - (0x30303030u & keep);
    const unsigned v = ((d >> 8) & 0xff) * 100 + ((d >> 16) & 0xff) * 10 + (d >> 24);
    any |= v;  // a value above 255 (at most 999) sets bit 8 or 9
    dst[n++] = static_cast<std::uint8_t>(v);
    start = i + 1;
  }
  if (any > 255) return false;
  sink.k += n;
  p = base + last + 1;
  return true;
}

bool decode_scalar_elements(const char*& p, const char* end, Sink& sink) {
  for (;;) {
    const Step s = scalar_step(p, end, sink);
    if (s != Step::more) return s == Step::done;
  }
}

// The block loop is written out in each path so that the AVX2 one is compiled for AVX2 as a whole.
bool decode_portable_elements(const char*& p, const char* end, Sink& sink) {
  for (;;) {
    if (p[-1] == ',' && end - p >= 64 && convert_block(p, SwarClassifier::classify(p), sink)) continue;
    const Step s = scalar_step(p, end, sink);
    if (s != Step::more) return s == Step::done;
  }
}

#ifdef TULVEX_HAVE_AVX2_PATH
// The AVX2 block converter: classifies 64 bytes, checks the elements' shapes on the bit masks, then
// converts eight elements per step from the four bytes before each delimiter, gathered into one
// vector. Same contract as convert_block.
__attribute__((target("avx2"))) inline bool convert_block_avx2(const char*& p, Sink& sink) {
  const char* const base = p;
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 32));
  const __m256i below = _mm256_set1_epi8('0' - 1), above = _mm256_set1_epi8('9' + 1), comma = _mm256_set1_epi8(','),
                zero = _mm256_set1_epi8('0');
  auto mask64 = [](__m256i lo, __m256i hi) __attribute__((target("avx2"))) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
           (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32);
  };
  const __m256i ca = _mm256_cmpeq_epi8(a, comma), cb = _mm256_cmpeq_epi8(b, comma);
  const __m256i da = _mm256_and_si256(_mm256_cmpgt_epi8(a, below), _mm256_cmpgt_epi8(above, a));
  const __m256i db = _mm256_and_si256(_mm256_cmpgt_epi8(b, below), _mm256_cmpgt_epi8(above, b));
  Masks m{mask64(ca, cb), mask64(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(b, zero)),
          ~mask64(_mm256_or_si256(da, ca), _mm256_or_si256(db, cb))};
  const int last = block_shape(m);
  if (last < 0) return false;
  const std::uint64_t commas = m.commas;

  // Delimiter positions (from idx[1]), padded for the last step with a harmless repeat.
  alignas(32) std::int32_t idx[48];
  idx[0] = -1;
  unsigned n = 0;
  for (std::uint64_t c = commas; c; c &= c - 1) idx[++n] = __builtin_ctzll(c);
  for (unsigned j = n + 1; j <= n + 8; ++j) idx[j] = idx[n];

  std::uint8_t* const dst = sink.room(40);
  const __m256i three = _mm256_set1_epi32(3), high3 = _mm256_set1_epi32(static_cast<int>(0xffffff00u)),
                ascii = _mm256_set1_epi32(0x30303030), weights = _mm256_set1_epi32(0x010a6400),
                ones16 = _mm256_set1_epi16(1), max = _mm256_set1_epi32(255),
                pick = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                        0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i rotate = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  __m256i prev = _mm256_set1_epi32(-1);  // lane 7: the delimiter before the current step
  for (unsigned k = 0; k < n; k += 8) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + k + 1));
    const __m256i before =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(at, rotate), _mm256_permutevar8x32_epi32(prev, rotate), 1);
    prev = at;
    const __m256i len = _mm256_sub_epi32(_mm256_sub_epi32(at, before), _mm256_set1_epi32(1));
    const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base - 4), at, 1);
    // The digits are the top `len` bytes of each word: keep them, as values 0..9.
    const __m256i keep = _mm256_sllv_epi32(high3, _mm256_slli_epi32(_mm256_sub_epi32(three, len), 3));
    const __m256i d = _mm256_sub_epi32(_mm256_and_si256(w, keep), _mm256_and_si256(ascii, keep));
    const __m256i v = _mm256_madd_epi16(_mm256_maddubs_epi16(d, weights), ones16);
    const unsigned lanes = n - k >= 8 ? 0xffu : (1u << (n - k)) - 1;
    if (static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(v, max)))) & lanes)
      return false;  // above 255
    const __m256i packed = _mm256_shuffle_epi8(v, pick);
    const __m128i eight = _mm_unpacklo_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k), eight);
  }
  sink.k += n;
  p = base + last + 1;
  return true;
}

__attribute__((target("avx2"))) bool decode_avx2_elements(const char*& p, const char* end, Sink& sink) {
  for (;;) {
    if (p[-1] == ',' && end - p >= 64 && convert_block_avx2(p, sink)) continue;
    const Step s = scalar_step(p, end, sink);
    if (s != Step::more) return s == Step::done;
  }
}

bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

bool avx2_available() {
#ifdef TULVEX_HAVE_AVX2_PATH
  static const bool has = detect_avx2();
  return has;
#else
  return false;
#endif
}

void encode(std::span<const std::uint8_t> bytes, std::string& out) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  out.reserve(out.size() + bytes.size() * 4 + 8);
  out.push_back('[');
  const std::uint8_t* src = bytes.data();
  std::size_t left = bytes.size();
  while (left) {
    const std::size_t n = std::min(left, kEncodeChunk);
    const std::size_t base = out.size();
    out.resize(base + n * 4);
    char* d = out.data() + base;
    // The last entry may copy up to three bytes past its length, all within the resized area.
    for (std::size_t i = 0; i < n; ++i) {
      const Entry& e = kTable[src[i]];
      std::memcpy(d, e.text, 4);
      d += e.len;
    }
    out.resize(static_cast<std::size_t>(d - out.data()));
    src += n;
    left -= n;
  }
  out.back() = ']';
}

bool decode(std::string_view text, std::size_t& pos, std::vector<std::uint8_t>& out, DecodePath path) {
  if (pos >= text.size() || text[pos] != '[') return false;
  const char* p = text.data() + pos + 1;
  const char* const end = text.data() + text.size();
  while (p < end && is_ws(*p)) ++p;
  if (p < end && *p == ']') {
    pos = static_cast<std::size_t>(p + 1 - text.data());
    return true;
  }
  // At most one element per two characters; reserving touches no memory.
  out.reserve(out.size() + static_cast<std::size_t>(end - p) / 2 + 1);
  Sink sink(out);
  if (path == DecodePath::automatic) path = avx2_available() ? DecodePath::avx2 : DecodePath::portable;
  if (path == DecodePath::avx2 && !avx2_available()) path = DecodePath::portable;
  bool ok = false;
  switch (path) {
    case DecodePath::scalar: ok = decode_scalar_elements(p, end, sink); break;
    case DecodePath::avx2:
#ifdef TULVEX_HAVE_AVX2_PATH
      ok = decode_avx2_elements(p, end, sink);
      break;
#endif
    case DecodePath::automatic:
    case DecodePath::portable: ok = decode_portable_elements(p, end, sink); break;
  }
  sink.finish();
  if (ok) pos = static_cast<std::size_t>(p - text.data());
  return ok;
}

}  // namespace tulvex::wire::body_codec
