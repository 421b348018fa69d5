// Fuzz target for the server-message reader: whatever it accepts must survive a write and a second
// read unchanged, and the body decoders must agree with the scalar reference on every input.
#include "wire/body_codec.hpp"
#include "wire/protocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tulvex::wire;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_body_paths(std::string_view text) {
  std::vector<std::uint8_t> expected;
  std::size_t expected_pos = 0;
  const bool expected_ok = body_codec::decode(text, expected_pos, expected, body_codec::DecodePath::scalar);
  for (auto path : {body_codec::DecodePath::portable, body_codec::DecodePath::avx2}) {
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    const bool ok = body_codec::decode(text, pos, out, path);
    check(ok == expected_ok);
    if (ok) check(pos == expected_pos && out == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = read_message(text)) {
    std::string written;
    write_message(*message, written);
    auto again = read_message(written);
    check(again.has_value());
    check(*again == *message);
    std::string rewritten;
    write_message(*again, rewritten);
    check(rewritten == written);
  }
  if (!text.empty() && text.front() == '[') check_body_paths(text);
  return 0;
}
