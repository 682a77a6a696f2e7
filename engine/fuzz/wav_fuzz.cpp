// The WAV reader: the built-in prompt goes through it, and converted files and
// the input-file option may one day. Any bytes give a clip or an error.
//
// Checked: a clip's samples are whole frames of 1..32 channels, and never more
// bytes than the input held.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/fuzz/fuzz_support.h"
#include "engine/src/record/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto clip = tova::parse_wav_pcm16(std::span<const std::uint8_t>(data, size));
  if (clip) {
    TOVA_FUZZ_CHECK(clip->channels >= 1 && clip->channels <= 32);
    TOVA_FUZZ_CHECK(clip->samples.size() == clip->frames * clip->channels);
    TOVA_FUZZ_CHECK(clip->samples.size() * 2 <= size);
    TOVA_FUZZ_CHECK(clip->sample_rate > 0);
  }
  return 0;
}
