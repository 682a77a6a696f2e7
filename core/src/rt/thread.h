#pragma once

#include <string_view>

namespace tova::rt {

// [any-thread] Names the calling thread as the rest of the system knows it
// ("audio", "control", "api", ...). Linux keeps at most 15 bytes; longer names are
// cut, never refused.
void set_thread_name(std::string_view name) noexcept;

}  // namespace tova::rt
