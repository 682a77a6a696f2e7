#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/error.h"

namespace tova {

// 16-bit PCM audio held whole in memory: interleaved samples, `channels` per
// frame. The form of the engine's built-in clips and of converted backing tracks.
struct PcmClip {
  std::vector<std::int16_t> samples;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  std::uint64_t frames = 0;
};

// [any-thread] Reads a RIFF/WAVE file of 16-bit integer PCM (format 1, or the
// extensible format with the PCM sub-format), 1 to 32 channels:
//
//   "RIFF" u32 size "WAVE" { chunk id[4] u32 length body [pad to even] }...
//   fmt : u16 format, u16 channels, u32 rate, u32 bytes/s, u16 block, u16 bits
//   data: the interleaved little-endian samples
//
// Chunks other than fmt and data are skipped. A data chunk longer than the
// bytes that are there (a file cut short, or a streaming writer's 0xFFFFFFFF)
// yields the whole frames that are there. Anything else that does not fit is
// an error, never a read past the buffer.
[[nodiscard]] Result<PcmClip> parse_wav_pcm16(std::span<const std::uint8_t> bytes);

}  // namespace tova
