// Lookup and brotli decompression of embedded files.
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace tulvex::shell {

const EmbeddedFile* AssetTable::find(std::string_view path) const {
  for (const auto& f : files_)
    if (f.path == path) return &f;
  return nullptr;
}

std::optional<std::string> contents(const EmbeddedFile& file) {
  if (!file.compressed) {
    if (file.size != file.raw_size) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(file.data), file.size);
  }
  std::string out(file.raw_size, '\0');
  std::size_t n = out.size();
  // One extra byte of room would hide a longer stream; decoding into exactly raw_size rejects it.
  if (BrotliDecoderDecompress(file.size, file.data, &n, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      n != file.raw_size)
    return std::nullopt;
  return out;
}

}  // namespace tulvex::shell
