// Conversions between the device formats and the engine's floats, and the
// per-stream converters under the real-time guard.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "engine/src/audio/sample_convert.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

// Device bytes of one sample, read back as an integer of the format.
std::int64_t out_sample(SampleFormat f, float x) {
  // Four bytes hold the widest integer format. A 16-bit sample fills two of them and a 24-bit
  // sample three, and the rest stay zero.
  unsigned char b[4] = {};
  float_to_samples(f, std::span<const float>(&x, 1), b);
  switch (f) {
    case SampleFormat::i16: {
      // memcpy reads the bytes without breaking the alignment and aliasing rules that a pointer
      // cast would.
      std::int16_t v;
      std::memcpy(&v, b, 2);
      return v;
    }
    case SampleFormat::i24: {
      // The 24-bit sample is packed low byte first, and building it unsigned keeps the top byte
      // out of the sign for now.
      const std::uint32_t u = b[0] | (b[1] << 8) | (b[2] << 16);
      // Moving bit 23 up to bit 31 and shifting back as a signed value copies the sign into the
      // top byte: 0x800000 becomes 0x80000000, then -8388608. Without this, negative samples would
      // read as large positive ones.
      return static_cast<std::int32_t>(u << 8) >> 8;
    }
    default: {
      std::int32_t v;
      std::memcpy(&v, b, 4);
      return v;
    }
  }
}

// The integer ranges are lopsided: -1.0 lands exactly on the lowest value, while 1.0 scales to one
// step past the highest and must clamp, as 32768 does to 32767.
TEST(SampleConvert, OutputSaturatesAtEachFormatsOwnLimits) {
  // NaN compares false with both limits, so clamping alone does not settle it; the table expects
  // silence, 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    SampleFormat format;
    float x;
    std::int64_t want;
  };
  const Case cases[] = {
      {SampleFormat::i16, 1.0f, 32767},        {SampleFormat::i16, -1.0f, -32768},
      {SampleFormat::i16, 0.5f, 16384},        {SampleFormat::i16, 3.0f, 32767},
      {SampleFormat::i16, nan, 0},             {SampleFormat::i16, -inf, -32768},
      // A full-scale positive sample must stay positive on a 24-bit device.
      {SampleFormat::i24, 1.0f, 8388607},      {SampleFormat::i24, -1.0f, -8388608},
      {SampleFormat::i24, 1.5f, 8388607},      {SampleFormat::i24, -0.25f, -2097152},
      {SampleFormat::i24, nan, 0},             {SampleFormat::i32, 1.0f, 2147483647},
      {SampleFormat::i32, -1.0f, -2147483648}, {SampleFormat::i32, 0.5f, 1073741824},
      {SampleFormat::i32, inf, 2147483647},    {SampleFormat::i32, nan, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << sample_format_name(c.format) << " " << c.x);
    EXPECT_EQ(out_sample(c.format, c.x), c.want);
  }
}

TEST(SampleConvert, OutputRoundsToTheNearestStep) {
  struct Format {
    SampleFormat format;
    double lsb;  // one step, in full scale
  };
  // Tiny inputs let even i32 be checked to a single step, because floats are very fine near zero.
  // Near full scale their 24-bit significand could not tell neighbouring i32 steps apart.
  for (const Format f : {Format{SampleFormat::i16, 1.0 / 32768}, Format{SampleFormat::i24, 1.0 / 8388608},
                         Format{SampleFormat::i32, 1.0 / 2147483648.0}}) {
    SCOPED_TRACE(sample_format_name(f.format));
    // Half a step and more round away from zero, less rounds to zero, on both sides.
    EXPECT_EQ(out_sample(f.format, static_cast<float>(0.6 * f.lsb)), 1);
    EXPECT_EQ(out_sample(f.format, static_cast<float>(-0.6 * f.lsb)), -1);
    EXPECT_EQ(out_sample(f.format, static_cast<float>(0.4 * f.lsb)), 0);
    // Truncation would give 2 here.
    EXPECT_EQ(out_sample(f.format, static_cast<float>(2.7 * f.lsb)), 3);

    // A sine of 0.9 steps is heard, not cut to silence.
    std::int64_t loudest = 0;
    // 480 samples hold ten whole cycles of 48 samples, so i = 12 hits the 0.9 peak, which rounds
    // to 1 but would truncate to 0.
    for (int i = 0; i < 480; ++i) {
      const auto x = static_cast<float>(0.9 * f.lsb * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
      loudest = std::max(loudest, std::abs(out_sample(f.format, x)));
    }
    EXPECT_EQ(loudest, 1);

    // The mean of a DC level between two steps is kept (no half-step bias), for
    // a level dithered over many samples.
    double sum = 0.0;
    // A whole multiple of 100, so every dither offset is used equally often.
    constexpr int N = 10000;
    for (int i = 0; i < N; ++i) {
      // Offsets run from -0.495 to 0.495 steps and average zero. Around -3.3, 30 of every 100 fall
      // below -3.5 and give -4, the other 70 give -3, so the mean is -3.3. Truncating toward zero
      // would give about -2.8.
      const double dither = (static_cast<double>(i % 100) / 100.0 - 0.495) * f.lsb;
      sum += static_cast<double>(out_sample(f.format, static_cast<float>(-3.3 * f.lsb + dither)));
    }
    EXPECT_NEAR(sum / N, -3.3, 0.02);
  }
}

// Dividing by a power of two is exact for these values, so the results are compared with
// EXPECT_EQ. The positive peak stays just under 1.0.
TEST(SampleConvert, InputScalesByPowersOfTwo) {
  const std::int16_t i16[] = {-32768, 32767, 0, 16384};
  float f[4];
  samples_to_float(SampleFormat::i16, i16, f);
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[1], 32767.0f / 32768.0f);
  EXPECT_EQ(f[2], 0.0f);
  EXPECT_EQ(f[3], 0.5f);

  // Packed little-endian: -8388608, 8388607, -1.
  const unsigned char i24[] = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF};
  // The output span sets how many samples are read: three floats consume the nine bytes.
  samples_to_float(SampleFormat::i24, i24, std::span<float>(f, 3));
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[1], 8388607.0f / 8388608.0f);
  EXPECT_EQ(f[2], -1.0f / 8388608.0f);

  const std::int32_t i32[] = {std::numeric_limits<std::int32_t>::min(), 1 << 30};
  samples_to_float(SampleFormat::i32, i32, std::span<float>(f, 2));
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[1], 0.5f);
}

TEST(SampleConvert, RoundTripKeepsEveryFormatsResolution) {
  for (const SampleFormat fmt : {SampleFormat::i16, SampleFormat::i24, SampleFormat::i32, SampleFormat::f32}) {
    SCOPED_TRACE(sample_format_name(fmt));
    std::vector<float> x(257);
    // The ramp starts at -1.0 and ends near 0.992, so nothing saturates, and dividing by 257 keeps
    // the other points off the integer steps.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = -1.0f + 2.0f * static_cast<float>(i) / 257.0f;
    std::vector<unsigned char> bytes(x.size() * device_sample_bytes(fmt));
    std::vector<float> back(x.size());
    float_to_samples(fmt, x, bytes.data());
    samples_to_float(fmt, bytes.data(), back);
    // The integer formats of 24 bits or fewer may be off by one of their own steps; i32 and f32
    // are held to a float-sized tolerance instead.
    const float step = fmt == SampleFormat::i16 ? 1.0f / 32768 : fmt == SampleFormat::i24 ? 1.0f / 8388608 : 1e-7f;
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(back[i], x[i], step);
  }
}

TEST(SampleConverter, RefusesFormatsThatAreNotStreamed) {
  const auto in = InputConverter::create(SampleFormat::u8, 2, 128);
  // Stops the test if creation succeeded, since there would be no error to read below.
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().message, "不支援的輸入格式 u8");
  const auto out = OutputConverter::create(SampleFormat::f64, 2, 128);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "不支援的輸出格式 f64");
}

TEST(SampleConverter, SizedAtOpenAndRealtimeSafe) {
  EXPECT_EQ(conversion_frames(64), 128u);
  // A period of zero still gets a usable size instead of an empty buffer.
  EXPECT_EQ(conversion_frames(0), 2048u);

  auto in = InputConverter::create(SampleFormat::i16, 2, conversion_frames(64));
  auto out = OutputConverter::create(SampleFormat::i24, 2, conversion_frames(64));
  auto pass = OutputConverter::create(SampleFormat::f32, 2, conversion_frames(64));
  ASSERT_TRUE(in && out && pass);
  // Capacity counts samples, not frames: 128 frames of two channels.
  EXPECT_EQ(in->capacity(), 256u);
  EXPECT_EQ(pass->capacity(), 0u);  // F32 uses the library's buffer

  std::vector<std::int16_t> captured(128, -32768);
  std::vector<unsigned char> played(128 * 3);
  std::vector<float> direct(128, 7.0f);
  std::size_t seen = 0;
  float first = 0;
  {
    // Only this scope is guarded, so the vectors are allocated before it and the expectations run
    // after it.
    const rt_guard::ExpectRealtimeSafe guard;
    in->process(captured.data(), 64, [&](std::span<const float> x) {
      seen = x.size();
      first = x[0];
    });
    // The callback fills floats first, and the converter then writes them to the device as 24-bit
    // samples.
    out->process(played.data(), 64, [](std::span<float> x) { std::fill(x.begin(), x.end(), 1.0f); });
    pass->process(direct.data(), 64, [](std::span<float> x) { x[0] = 0.25f; });
  }
  EXPECT_EQ(seen, 128u);
  EXPECT_EQ(first, -1.0f);
  EXPECT_EQ(played[0], 0xFF);  // 8388607 little-endian
  EXPECT_EQ(played[1], 0xFF);
  EXPECT_EQ(played[2], 0x7F);
  EXPECT_EQ(direct[0], 0.25f);
}

TEST(SampleConverter, ALargerCallbackGoesInPiecesWithoutAllocating) {
  // Four frames of two channels make an 8-sample buffer, so the 10-frame calls below must be
  // split.
  auto in = InputConverter::create(SampleFormat::i32, 2, 4);
  auto out = OutputConverter::create(SampleFormat::i16, 2, 4);
  ASSERT_TRUE(in && out);
  std::vector<std::int32_t> big(20);
  // A value of i << 24 divided by 2^31 is exactly i / 128, which identifies each sample's
  // position.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int32_t>(i) << 24;
  std::vector<std::int16_t> played(20, 7);
  std::vector<float> seen;
  // Reserved up front so that the callbacks can append under the guard without allocating.
  seen.reserve(20);
  std::vector<std::size_t> pieces;
  pieces.reserve(8);
  float next = 0.0f;
  {
    const rt_guard::ExpectRealtimeSafe guard;
    in->process(big.data(), 10, [&](std::span<const float> x) {
      pieces.push_back(x.size());
      seen.insert(seen.end(), x.begin(), x.end());
    });
    out->process(played.data(), 10, [&](std::span<float> x) {
      // The counter carries on across pieces, so a skipped, repeated or reordered piece shows up
      // in the played values 1 to 20.
      for (float& v : x) v = (next += 1.0f) / 32768.0f;
    });
  }
  // Whole frames (two samples) at a time, every sample once and in order.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{8, 8, 4}));
  ASSERT_EQ(seen.size(), 20u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<float>(i) / 128.0f) << i;
  for (std::size_t i = 0; i < played.size(); ++i) EXPECT_EQ(played[i], static_cast<std::int16_t>(i + 1)) << i;
  // Unchanged capacities show that the larger call did not grow the buffers.
  EXPECT_EQ(in->capacity(), 8u);
  EXPECT_EQ(out->capacity(), 8u);
}

// A device period longer than the engine's output callback fills in one call
// (JACK at -p 8192, a large PulseAudio or ALSA buffer) reaches the engine in
// pieces it serves whole: every frame once, in order, none left silent.
TEST(SampleConverter, PiecesNeverExceedWhatTheEngineServesInOneCall) {
  constexpr std::uint32_t FRAMES = 8192;
  constexpr std::uint64_t CHANNELS = 2;
  for (const SampleFormat f : {SampleFormat::f32, SampleFormat::i16, SampleFormat::i24, SampleFormat::i32}) {
    SCOPED_TRACE(sample_format_name(f));
    auto in = InputConverter::create(f, CHANNELS, conversion_frames(FRAMES));
    auto out = OutputConverter::create(f, CHANNELS, conversion_frames(FRAMES));
    ASSERT_TRUE(in && out);
    std::vector<unsigned char> device(FRAMES * CHANNELS * device_sample_bytes(f));
    std::vector<std::size_t> pieces;
    // Both directions share this list, and going past 16 entries would allocate under the guard.
    pieces.reserve(16);
    std::size_t filled = 0;
    std::size_t delivered = 0;
    {
      const rt_guard::ExpectRealtimeSafe guard;
      // Output must run first, because the input pass reads back the device bytes it writes.
      out->process(device.data(), FRAMES, [&](std::span<float> x) {
        pieces.push_back(x.size());
        // A ramp repeating every 1000 samples: sample 1234 carries 0.234.
        for (float& v : x) v = static_cast<float>(filled++ % 1000) / 1000.0f;
      });
      in->process(device.data(), FRAMES, [&](std::span<const float> x) {
        pieces.push_back(x.size());
        for (const float v : x) {
          // The tolerance is wider than the coarsest step, 1/32768 for i16, so rounding passes.
          if (std::abs(v - static_cast<float>(delivered % 1000) / 1000.0f) > 1e-3f) ADD_FAILURE() << delivered;
          ++delivered;
        }
      });
    }
    for (const std::size_t n : pieces) EXPECT_LE(n, MAX_DEVICE_FRAMES * CHANNELS);
    // The totals catch a loss of whole ramp periods, which the value check could not see.
    EXPECT_EQ(filled, FRAMES * CHANNELS);
    EXPECT_EQ(delivered, FRAMES * CHANNELS);
  }
}

}  // namespace
}  // namespace tova
