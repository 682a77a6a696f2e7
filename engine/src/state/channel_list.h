#pragma once

#include <cstdint>
#include <vector>

namespace tova {

// [any-thread] The 0-based numbers of the bits set among bits 0..31 of `mask`,
// ascending (mask 0: empty). Callers that show channels to people add 1.
std::vector<std::uint32_t> channel_list(std::uint64_t mask);

}  // namespace tova
