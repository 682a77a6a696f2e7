#pragma once

// Between a device's sample format and the engine's 32-bit float samples. The
// engine always works on interleaved floats at the device's own rate and channel
// count; a stream in another format converts each buffer in one pass through a
// buffer sized when the stream opens.
//
// Device-side layouts, as the audio library hands them over:
//   F32  float, full scale ±1.0 (no conversion: the library's buffer is used)
//   I32  signed 32-bit integer, full scale 2^31
//   I24  signed 24-bit integer packed into three little-endian bytes, full scale 2^23
//   I16  signed 16-bit integer, full scale 2^15

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/src/error.h"
#include "engine/src/audio/backend.h"

namespace tova {

// [any-thread] Bytes of one device sample: 4, 4, 3 and 2; 0 for a format that is
// not streamed.
std::size_t device_sample_bytes(SampleFormat format) noexcept;

// [audio-thread] `dst.size()` samples from `src` (device layout) to floats:
// x / 2^15, x / 2^23, x / 2^31.
void samples_to_float(SampleFormat format, const void* src, std::span<float> dst) noexcept;

// [audio-thread] `src.size()` floats into `dst` (device layout), rounded to the
// nearest integer and saturating at the format's own limits; NaN gives 0. I16:
// x × 2^15 in [−32768, 32767]; I24: x × 2^23 in [−8388608, 8388607]; I32: x × 2^31
// in [−2^31, 2^31 − 1].
void float_to_samples(SampleFormat format, std::span<const float> src, void* dst) noexcept;

// Room of a conversion buffer, in frames: twice what the library settled on per
// callback, or 2048 frames when it did not say.
std::uint32_t conversion_frames(std::uint32_t negotiated_frames) noexcept;

// Frames a converter hands over at most per piece: F32, used in place, only the
// engine's limit; any other format also what its buffer of `buffer_samples`
// holds. 0 for a stream of no channels.
constexpr std::size_t conversion_piece_frames(SampleFormat format, std::size_t buffer_samples,
                                              std::uint64_t channels) noexcept {
  if (channels == 0) return 0;
  return format == SampleFormat::f32 ? MAX_DEVICE_FRAMES : buffer_samples / channels;
}

// One input stream's conversion: owned by its data callback.
class InputConverter {
 public:
  // [control-thread] Fails with "不支援的輸入格式 {}" for a format outside F32, I32,
  // I24, I16. Allocates channels × capacity_frames floats (none for F32).
  [[nodiscard]] static Result<InputConverter> create(SampleFormat format, std::uint64_t channels,
                                                     std::uint32_t capacity_frames);

  // [audio-thread] Hands the `frames` frames at `data` to `deliver` as floats, in
  // pieces of whole frames no longer than the engine's callbacks take in one call
  // (for_each_device_piece) nor than the buffer holds (the audio thread never
  // allocates). F32 is handed over in place.
  template <class Deliver>
  void process(const void* data, std::uint32_t frames, Deliver&& deliver) noexcept {
    const auto* src = static_cast<const unsigned char*>(data);
    const std::size_t frame_bytes = channels_ * device_sample_bytes(format_);
    for_each_device_piece(
        frames,
        [&](std::size_t first, std::size_t n) {
          const unsigned char* at = src + first * frame_bytes;
          if (format_ == SampleFormat::f32) {
            deliver(std::span<const float>(reinterpret_cast<const float*>(at), n * channels_));
            return;
          }
          const std::span<float> out(buffer_.data(), n * channels_);
          samples_to_float(format_, at, out);
          deliver(std::span<const float>(out));
        },
        piece_limit());
  }

  SampleFormat format() const noexcept { return format_; }
  std::size_t capacity() const noexcept { return buffer_.size(); }

 private:
  InputConverter(SampleFormat format, std::uint64_t channels) : format_(format), channels_(channels) {}
  std::size_t piece_limit() const noexcept { return conversion_piece_frames(format_, buffer_.size(), channels_); }
  SampleFormat format_;
  std::uint64_t channels_;
  std::vector<float> buffer_;
};

// One output stream's conversion: owned by its data callback.
class OutputConverter {
 public:
  // [control-thread] Fails with "不支援的輸出格式 {}" for a format outside F32, I32,
  // I24, I16.
  [[nodiscard]] static Result<OutputConverter> create(SampleFormat format, std::uint64_t channels,
                                                      std::uint32_t capacity_frames);

  // [audio-thread] Lets `fill` write `frames` frames of floats, then writes them
  // into `data` in the device's format, in pieces of whole frames no longer than
  // the engine's callbacks serve in one call (for_each_device_piece) nor than the
  // buffer holds (the audio thread never allocates). F32 is filled in place.
  // Samples of a previous piece stay in the buffer until `fill` overwrites them.
  template <class Fill>
  void process(void* data, std::uint32_t frames, Fill&& fill) noexcept {
    auto* dst = static_cast<unsigned char*>(data);
    const std::size_t frame_bytes = channels_ * device_sample_bytes(format_);
    const std::size_t limit = piece_limit();
    if (limit == 0) {
      std::memset(dst, 0, frames * frame_bytes);
      return;
    }
    for_each_device_piece(
        frames,
        [&](std::size_t first, std::size_t n) {
          unsigned char* at = dst + first * frame_bytes;
          if (format_ == SampleFormat::f32) {
            fill(std::span<float>(reinterpret_cast<float*>(at), n * channels_));
            return;
          }
          const std::span<float> out(buffer_.data(), n * channels_);
          fill(out);
          float_to_samples(format_, out, at);
        },
        limit);
  }

  SampleFormat format() const noexcept { return format_; }
  std::size_t capacity() const noexcept { return buffer_.size(); }

 private:
  OutputConverter(SampleFormat format, std::uint64_t channels) : format_(format), channels_(channels) {}
  std::size_t piece_limit() const noexcept { return conversion_piece_frames(format_, buffer_.size(), channels_); }
  SampleFormat format_;
  std::uint64_t channels_;
  std::vector<float> buffer_;
};

}  // namespace tova
