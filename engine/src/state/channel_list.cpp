/*
 * Turns the low 32 bits of a mask into bit numbers, one loop pass per set bit.
 */
#include "engine/src/state/channel_list.h"

#include <bit>

namespace tova {

std::vector<std::uint32_t> channel_list(std::uint64_t mask) {
  std::vector<std::uint32_t> out;
  auto bits = static_cast<std::uint32_t>(mask & 0xFFFF'FFFFu);
  out.reserve(static_cast<std::size_t>(std::popcount(bits)));
  while (bits != 0) {
    out.push_back(static_cast<std::uint32_t>(std::countr_zero(bits)));
    // Clears the lowest set bit: 0b1010 lists 1, becomes 0b1000, then lists 3.
    bits &= bits - 1;
  }
  return out;
}

}  // namespace tova
