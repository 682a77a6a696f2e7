#pragma once

// Brotli compression of the page's files, at build time (the embed_assets tool)
// and in the benchmark, which makes its tables at run time. The program itself
// only decompresses (asset_table.h).

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/error.h"

namespace tova::app {

// The highest quality and the largest standard window (4 MiB): the build pays
// seconds once, the program carries the smallest files, and decompression is
// no slower for it. [any-thread]
[[nodiscard]] Result<std::vector<std::uint8_t>> compress_asset(std::span<const std::uint8_t> plain);

}  // namespace tova::app
