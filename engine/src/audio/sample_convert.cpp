#include "engine/src/audio/sample_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace tova {
namespace {

// Scales as exact powers of two, so −32768 reads as exactly −1.0.
constexpr float I16_SCALE = 32768.0f;
constexpr float I24_SCALE = 8388608.0f;
constexpr double I32_SCALE = 2147483648.0;

constexpr std::uint32_t DEFAULT_BUFFER_FRAMES = 2048;

template <class Int>
Int load(const unsigned char* p) noexcept {
  Int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class Int>
void store(unsigned char* p, Int v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// A 24-bit little-endian value, sign-extended.
std::int32_t load_i24(const unsigned char* p) noexcept {
  const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16);
  return static_cast<std::int32_t>(u << 8) >> 8;
}

void store_i24(unsigned char* p, std::int32_t v) noexcept {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<unsigned char>(u);
  p[1] = static_cast<unsigned char>(u >> 8);
  p[2] = static_cast<unsigned char>(u >> 16);
}

// x × scale clamped to [lo, hi] and rounded to the nearest integer; NaN gives 0.
// The clamp happens in floating point, before the conversion, which is undefined
// for values out of range; the limits are integers, so rounding keeps them.
// Rounding (not truncation) leaves no dead zone of ±1 LSB around zero, halves the
// error and keeps the mean of the signal.
template <class Real>
long saturate(float x, Real scale, Real lo, Real hi) noexcept {
  if (std::isnan(x)) return 0;
  return std::lrint(std::clamp(static_cast<Real>(x) * scale, lo, hi));
}

}  // namespace

std::size_t device_sample_bytes(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::f32: return 4;
    case SampleFormat::i32: return 4;
    case SampleFormat::i24: return 3;
    case SampleFormat::i16: return 2;
    default: return 0;
  }
}

void samples_to_float(SampleFormat format, const void* src, std::span<float> dst) noexcept {
  const auto* p = static_cast<const unsigned char*>(src);
  const std::size_t n = dst.size();
  switch (format) {
    case SampleFormat::i16:
      for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(load<std::int16_t>(p + 2 * i)) / I16_SCALE;
      return;
    case SampleFormat::i24:
      for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(load_i24(p + 3 * i)) / I24_SCALE;
      return;
    case SampleFormat::i32:
      for (std::size_t i = 0; i < n; ++i) {
        dst[i] = static_cast<float>(static_cast<double>(load<std::int32_t>(p + 4 * i)) / I32_SCALE);
      }
      return;
    case SampleFormat::f32:
      std::memcpy(dst.data(), src, n * sizeof(float));
      return;
    default:
      std::fill(dst.begin(), dst.end(), 0.0f);
      return;
  }
}

void float_to_samples(SampleFormat format, std::span<const float> src, void* dst) noexcept {
  auto* p = static_cast<unsigned char*>(dst);
  const std::size_t n = src.size();
  switch (format) {
    case SampleFormat::i16:
      for (std::size_t i = 0; i < n; ++i) {
        store(p + 2 * i, static_cast<std::int16_t>(saturate(src[i], I16_SCALE, -32768.0f, 32767.0f)));
      }
      return;
    case SampleFormat::i24:
      // Full-scale positive is 2^23 − 1: at the 32-bit limits +1.0 would leave as
      // 2^23, which the device reads as full-scale negative (a loud click).
      for (std::size_t i = 0; i < n; ++i) {
        store_i24(p + 3 * i, static_cast<std::int32_t>(saturate(src[i], I24_SCALE, -8388608.0f, 8388607.0f)));
      }
      return;
    case SampleFormat::i32:
      // In double: 2^31 − 1 has no single-precision value below 2^31.
      for (std::size_t i = 0; i < n; ++i) {
        store(p + 4 * i, static_cast<std::int32_t>(saturate(src[i], I32_SCALE, -2147483648.0, 2147483647.0)));
      }
      return;
    case SampleFormat::f32:
      std::memcpy(dst, src.data(), n * sizeof(float));
      return;
    default:
      return;
  }
}

std::uint32_t conversion_frames(std::uint32_t negotiated_frames) noexcept {
  if (negotiated_frames == 0) return DEFAULT_BUFFER_FRAMES;
  return negotiated_frames > UINT32_MAX / 2 ? UINT32_MAX : negotiated_frames * 2;
}

Result<InputConverter> InputConverter::create(SampleFormat format, std::uint64_t channels,
                                              std::uint32_t capacity_frames) {
  if (!is_streamable(format)) return fail(fmt::format("不支援的輸入格式 {}", sample_format_name(format)));
  InputConverter c(format, channels);
  if (format != SampleFormat::f32) c.buffer_.assign(static_cast<std::size_t>(capacity_frames) * channels, 0.0f);
  return c;
}

Result<OutputConverter> OutputConverter::create(SampleFormat format, std::uint64_t channels,
                                                std::uint32_t capacity_frames) {
  if (!is_streamable(format)) return fail(fmt::format("不支援的輸出格式 {}", sample_format_name(format)));
  OutputConverter c(format, channels);
  if (format != SampleFormat::f32) c.buffer_.assign(static_cast<std::size_t>(capacity_frames) * channels, 0.0f);
  return c;
}

}  // namespace tova
