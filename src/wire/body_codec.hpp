// Bodies on the wire: a byte sequence as a compact JSON array of integers 0..255, the codec's hot path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::wire::body_codec {

/// Which decoder implementation runs. `automatic` picks AVX2 when the CPU has it, else `portable`.
enum class DecodePath { automatic, scalar, portable, avx2 };

/// Appends `bytes` to `out` as a compact JSON array of integers ("[]" when empty).
void encode(std::span<const std::uint8_t> bytes, std::string& out);

/// Reads the JSON array of integers 0..255 that begins at `text[pos]` (which must be '[') and appends its
/// elements to `out`. On success `pos` is just past the closing bracket; on any breach (a sign, fraction,
/// exponent, leading zero, value above 255, non-number element, bad separator, missing bracket) it
/// returns false and `out` holds an unspecified prefix. Whitespace between tokens is accepted.
/// `scalar` is the reference implementation; `portable` and `avx2` give the same answer faster
/// (`avx2` runs as `portable` when the CPU lacks it).
bool decode(std::string_view text, std::size_t& pos, std::vector<std::uint8_t>& out,
            DecodePath path = DecodePath::automatic);

/// Whether this CPU runs the AVX2 decoder.
bool avx2_available();

}  // namespace tulvex::wire::body_codec
