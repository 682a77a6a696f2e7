#pragma once

#include <cstdint>
#include <filesystem>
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

// The longest clip a backing track or chime may be: 15 minutes at 48 kHz.
inline constexpr std::uint64_t MAX_CLIP_FRAMES = 43'200'000;

// [any-thread] Reads a 16-bit, 48 kHz RIFF/WAVE file into a clip of at most two
// channels (the first two of the file's frames), as the converter writes them
// and the chimes are stored:
//
//   "RIFF" u32 size "WAVE" { chunk id[4] u32 length body [pad to even] }...
//   fmt : u16 format, u16 channels, u32 rate, u32 bytes/s, u16 block, u16 bits
//   data: the interleaved little-endian samples
//
// A `fmt ` body shorter than 16 bytes is skipped; the extensible format is taken
// as PCM without reading its sub-format (the converter writes it for more than
// two channels). A data chunk longer than the bytes that are there (a file cut
// short) yields the whole frames that are there; a data size of 0xFFFFFFFF (a
// streaming writer's, or a WAV past 4 GiB) runs to the end. More than 15 minutes
// is refused before anything is allocated for the samples. The errors are the
// member's texts; never a read past the buffer.
[[nodiscard]] Result<PcmClip> parse_wav_pcm16(std::span<const std::uint8_t> bytes);

// [any-thread] parse_wav_pcm16 of the file at `path`, read a block at a time:
// only the kept channels are ever held, so a WAV of many channels costs no more
// than its first two. A read failure is the system's text.
[[nodiscard]] Result<PcmClip> read_wav_pcm16(const std::filesystem::path& path);

// [any-thread] The test-input option's reader: 16-bit integer PCM (format 1, or
// the extensible format with the PCM sub-format), 1 to 32 channels, any rate, all
// channels kept. Otherwise as parse_wav_pcm16, with texts of its own.
[[nodiscard]] Result<PcmClip> parse_wav_pcm16_any_rate(std::span<const std::uint8_t> bytes);

}  // namespace tova
