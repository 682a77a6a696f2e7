#pragma once

#include <string>
#include <vector>

namespace tova {

struct EngineContext;

// [any-thread] The blocked account ids, in ascending byte order (capitals before
// small letters). The block set's lock is held only for the copy.
std::vector<std::string> block_list(const EngineContext& context);

}  // namespace tova
