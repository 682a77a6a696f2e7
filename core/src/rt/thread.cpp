#include "core/src/rt/thread.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace tova::rt {

void set_thread_name(std::string_view name) noexcept {
  std::array<char, 16> buf{};
  const auto n = std::min(name.size(), buf.size() - 1);
  std::copy_n(name.data(), n, buf.data());
  pthread_setname_np(pthread_self(), buf.data());
}

}  // namespace tova::rt
