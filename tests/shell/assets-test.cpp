// The embedded-file table: lookup by exact path and decompression that refuses damaged data.
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulvex::shell {
namespace {

// Compresses sample text with the real Brotli encoder and checks that contents() restores it
// exactly or returns nothing, and that AssetTable finds files by their full path alone. brotli()
// passes the buffer's capacity in n and gets the compressed size back in it, so the vector must be
// cut to n before use.
std::vector<unsigned char> brotli(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &n, out.data()));
  out.resize(n);
  return out;
}

TEST(Assets, FindsOnlyTheExactPath) {
  static const unsigned char a[] = {'a'};
  const EmbeddedFile files[] = {{"/index.html", "text/html", a, 1, 1, false},
                                {"/assets/x.js", "text/javascript", a, 1, 1, false}};
  const AssetTable table{files};
  ASSERT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.find("/assets/x.js")->mime, "text/javascript");
  // The lookup does not strip a query or fold case, so a caller has to pass the bare path.
  for (const char* path : {"", "/", "index.html", "/index.html/", "/INDEX.HTML", "/assets", "/assets/x.js?v=1"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(table.find(path), nullptr);
  }
}

TEST(Assets, DecompressesToTheOriginalBytes) {
  std::string text = "<!doctype html>\n";
  for (int i = 0; i < 2000; ++i) text += "<p>" + std::to_string(i) + "</p>\n";
  // The length of 15 is spelled out because the text starts with a NUL, where a plain literal
  // would end.
  text += std::string("\0\xff\x80 binary tail", 15);
  const auto packed = brotli(text);
  ASSERT_LT(packed.size(), text.size());
  const EmbeddedFile file{"/index.html", "text/html", packed.data(), packed.size(), text.size(), true};
  EXPECT_EQ(contents(file), text);

  // Even empty text has a compressed form, and its result is an empty string, not a failure.
  const auto empty = brotli("");
  EXPECT_EQ(contents({"/e", "text/plain", empty.data(), empty.size(), 0, true}), "");
}

TEST(Assets, RefusesDamagedOrMismatchedData) {
  const std::string text(5000, 'x');
  auto packed = brotli(text);
  // raw_size must match the decompressed size exactly: 4999 and 5001 are both refused for 5000
  // bytes.
  struct Case {
    const char* name;
    std::vector<unsigned char> data;
    std::size_t raw_size;
  } cases[] = {
      {"declared size too small", packed, text.size() - 1},
      {"declared size too large", packed, text.size() + 1},
      {"truncated stream", std::vector<unsigned char>(packed.begin(), packed.end() - 2), text.size()},
      {"not brotli", {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02}, text.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contents({"/x", "text/plain", c.data.data(), c.data.size(), c.raw_size, true}), std::nullopt);
  }
  // Data stored without compression is held to its declared size too, so 3 bytes declared as 4 are
  // refused.
  static const unsigned char raw[] = {1, 2, 3};
  EXPECT_EQ(contents({"/r", "image/png", raw, 3, 3, false}), std::string("\1\2\3"));
  EXPECT_EQ(contents({"/r", "image/png", raw, 3, 4, false}), std::nullopt);
}

}  // namespace
}  // namespace tulvex::shell
