/*
 * Turns a key into a file's plain bytes and its media type. A caller gets an entry from
 * find_asset, hands it to decompress_asset, and gives the key to content_type_for. The calls share
 * no mutable state: each decompression has its own decoder and its own malloc'd buffer, which an
 * AssetBytes owns until release() passes it on.
 */
#include "app/src/assets/asset_table.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include <brotli/decode.h>

namespace tova::app {

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) noexcept {
  const auto& entries = table.entries;
  const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound stops at the first key not below the wanted one, which may be a different key:
  // "/app/app.js" can land on "/app/app.min.js". The equality test turns such a near miss into
  // nullptr.
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

void AssetBytes::Free::operator()(std::uint8_t* p) const noexcept { std::free(p); }

// The capacity doubles until the stream fits. For 700,000 stored bytes holding 1,750,000, it goes
// 700,000, 1,400,000, 2,800,000, and the result keeps that last block with its size set to
// 1,750,000.
Result<AssetBytes> decompress_asset(const AssetEntry& entry) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail("the page file's decoder could not be created (out of memory)");

  // Brotli's empty stream is one byte; never start from nothing, so the first
  // round has room to write.
  std::size_t capacity = std::max<std::size_t>(entry.stored.size(), 64);
  AssetBytes out(static_cast<std::uint8_t*>(std::malloc(capacity)), 0);
  if (out.data() == nullptr) return fail("no memory for the page file \"" + std::string(entry.key) + "\"");
  std::size_t available_in = entry.stored.size();
  const std::uint8_t* next_in = entry.stored.data();
  std::size_t written = 0;
  for (;;) {
    // Taken anew each round, since realloc may have moved the block. next_in and available_in
    // carry on where the decoder stopped.
    std::uint8_t* buffer = const_cast<std::uint8_t*>(out.data());
    std::size_t available_out = capacity - written;
    std::uint8_t* next_out = buffer + written;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = capacity - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) {
          return fail("the page file \"" + std::string(entry.key) + "\" has bytes after its compressed stream");
        }
        return AssetBytes(out.release(), written);
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: {
        if (capacity >= MAX_ASSET_BYTES) {
          return fail("the page file \"" + std::string(entry.key) + "\" decompresses beyond its limit");
        }
        const std::size_t grown = std::min(capacity * 2, MAX_ASSET_BYTES);
        auto* moved = static_cast<std::uint8_t*>(std::realloc(buffer, grown));
        // A failed realloc leaves the old block alone and `out` still owns it, so this return
        // frees it.
        if (moved == nullptr) return fail("no memory for the page file \"" + std::string(entry.key) + "\"");
        (void)out.release();  // realloc took the old block
        out = AssetBytes(moved, 0);
        capacity = grown;
        break;
      }
      // The whole input was given at the start, so a wish for more means the stream ends early. An
      // empty entry ends up here too.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return fail("the page file \"" + std::string(entry.key) + "\" is cut short");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return fail("the page file \"" + std::string(entry.key) + "\" is damaged: " +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

std::string_view content_type_for(std::string_view key) noexcept {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Kind, 6> kinds{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  }};
  // Only a dot in the last path segment counts, so "/app/v1.2/readme" has no extension, while
  // "/app/app.min.js" gives ".js".
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = name.substr(dot);
    for (const auto& kind : kinds) {
      // Lengths must match too, so ".js" is not taken for ".json". Only the key's side is lowered:
      // extensions in `kinds` must be written in lower case.
      const bool same = std::equal(extension.begin(), extension.end(), kind.extension.begin(), kind.extension.end(),
                                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
      if (same) return kind.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tova::app
