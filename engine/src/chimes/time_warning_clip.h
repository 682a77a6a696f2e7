#pragma once

#include <cstddef>
#include <span>

namespace tova {

// The time-warning prompt, built into the program: a WAV of 99,072 mono 16-bit
// frames at 48 kHz (2.064 s), peak -15 dBFS. Made from a sox recipe at build
// time (engine/CMakeLists.txt) and embedded.
extern const unsigned char TIME_WARNING_WAV[];
extern const std::size_t TIME_WARNING_WAV_SIZE;

inline std::span<const unsigned char> time_warning_wav() noexcept {
  return std::span<const unsigned char>(TIME_WARNING_WAV, TIME_WARNING_WAV_SIZE);
}

}  // namespace tova
