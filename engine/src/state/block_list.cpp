#include "engine/src/state/block_list.h"

#include <algorithm>
#include <set>

#include "engine/src/context/engine_context.h"

namespace tova {

std::vector<std::string> block_list(const EngineContext& context) {
  const std::set<std::string> blocked = context.member_mixes.blocked.get();
  std::vector<std::string> list(blocked.begin(), blocked.end());
  // std::string compares its chars as unsigned bytes.
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace tova
