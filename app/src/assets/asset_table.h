#pragma once

// The page's files, built into the program: a table from key to the file's bytes
// compressed with Brotli, made by the build (tovalune_embed_assets in
// app/cmake/app_build.cmake, tool app/tools/embed_assets.cpp). A key is "/app/"
// followed by the file's path in app/ui ("/app/index.html"). The table never
// changes at run time and nothing is cached: each request decompresses its file
// anew, so memory holds the page only while the web view takes it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/src/error.h"

namespace tova::app {

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stored;  // Brotli stream; the plain length is not kept
};

// Entries sorted by key in byte order (std::string_view's <), keys unique; the
// build's tool guarantees both, a table made by hand must keep them too.
struct AssetTable {
  std::span<const AssetEntry> entries;
};

// The entry whose key is exactly `key`, byte for byte (letter case counts), or
// nullptr. Binary search over the sorted keys. [any-thread]
[[nodiscard]] const AssetEntry* find_asset(const AssetTable& table, std::string_view key) noexcept;

// A decompressed file: a buffer of malloc's, so that it can grow without
// zero-filling and copying (realloc moves large blocks by remapping pages) and
// be handed to GLib, which frees it with free().
class AssetBytes {
 public:
  AssetBytes() = default;
  AssetBytes(std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
  // Gives up the buffer, to be freed with free(); data() is then null.
  [[nodiscard]] std::uint8_t* release() noexcept {
    size_ = 0;
    return data_.release();
  }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const noexcept;
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
};

// The stored bytes decompressed into a new buffer, whose first capacity is the
// stored length and which grows as the stream needs. Fails only on a stream that
// is not valid Brotli (a table built by anything but the build's tool), one that
// would decompress beyond MAX_ASSET_BYTES, or when memory runs out. [any-thread]
[[nodiscard]] Result<AssetBytes> decompress_asset(const AssetEntry& entry);

// The largest file the table serves decompressed. The page's largest file is
// under 2 MB; the limit keeps a damaged stream from filling memory.
inline constexpr std::size_t MAX_ASSET_BYTES = std::size_t{64} << 20;

// The Content-Type of a key, by its extension (compared in lower case):
//   .html  "text/html; charset=utf-8"        .js    "text/javascript; charset=utf-8"
//   .json  "application/json"                .png   "image/png"
//   .txt   "text/plain; charset=utf-8"       .woff2 "font/woff2"
//   other  "application/octet-stream" (never guessed: the page lists no other kind)
// [any-thread]
[[nodiscard]] std::string_view content_type_for(std::string_view key) noexcept;

}  // namespace tova::app
