/*
 * Compresses a whole file in one call into a worst-case buffer, then trims it to the stream's
 * length.
 */
#include "app/src/assets/compress.h"

#include <brotli/encode.h>

namespace tova::app {

Result<std::vector<std::uint8_t>> compress_asset(std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()));
  // Zero is Brotli's sign that the bound overflowed; an empty file still gets a bound above zero.
  if (out.empty()) return fail("a file is too large to compress");
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, plain.size(),
                            plain.data(), &size, out.data()) != BROTLI_TRUE) {
    return fail("Brotli could not compress a file");
  }
  // Without this cut, decompress_asset would reject the leftover tail as bytes after the stream.
  out.resize(size);
  return out;
}

}  // namespace tova::app
