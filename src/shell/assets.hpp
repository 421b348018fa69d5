// Files compiled into the executable: a read-only table of (path, content type, bytes), usually brotli-compressed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tulvex::shell {

/// One embedded file. `data` holds `size` bytes: brotli-compressed when `compressed`, else the file itself.
struct EmbeddedFile {
  std::string_view path;  // absolute path inside the UI, "/index.html"
  std::string_view mime;  // content type sent with it
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;  // size of the file itself
  bool compressed;
};

/// A table of embedded files, as generated at build time by tools/embed-assets.
class AssetTable {
 public:
  constexpr explicit AssetTable(std::span<const EmbeddedFile> files) : files_(files) {}

  /// The entry whose path is exactly `path`, or nullptr.
  const EmbeddedFile* find(std::string_view path) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

/// The file's own bytes; nullopt when the compressed data is damaged or its size is not `raw_size`.
std::optional<std::string> contents(const EmbeddedFile& file);

}  // namespace tulvex::shell
