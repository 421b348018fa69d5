// Fuzz target for the tunnel server's reader of client messages: whatever it accepts must survive a write
// and a second read unchanged, and the second write must give the same text.
#include "wire/protocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tulvex::wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small header cap too, so that the dropping path runs.
  for (std::size_t cap : {std::size_t{1000}, std::size_t{1}}) {
    std::size_t dropped = 0;
    auto message = read_client_message(text, cap, &dropped);
    if (!message) continue;
    if (auto* r = std::get_if<HttpResponse>(&*message)) check(r->response.headers.size() <= cap);
    std::string written;
    write_message(*message, written);
    auto again = read_client_message(written, cap);
    check(again.has_value());
    check(*again == *message);
    std::string rewritten;
    write_message(*again, rewritten);
    check(rewritten == written);
  }
  return 0;
}
