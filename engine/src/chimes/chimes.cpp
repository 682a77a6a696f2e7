#include "engine/src/chimes/chimes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/src/mix/resample.h"
#include "engine/src/chimes/time_warning_clip.h"
#include "engine/src/record/wav.h"

namespace tova {

namespace {

constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;

// Samples in x seconds at `rate`, rounded half away from zero in single precision.
std::size_t length(float seconds, std::uint32_t rate) noexcept {
  const float x = seconds * static_cast<float>(rate);
  const float r = std::trunc(x + std::copysign(0.49999997f, x));
  return r > 0.0f ? static_cast<std::size_t>(r) : 0;
}

// A bell-like note: the fundamental with two harmonics, a 4 ms attack and an
// exponential decay reaching -60 dB after `decay` seconds.
void add_note(std::vector<float>& out, float frequency, std::size_t start, std::size_t count, float decay,
              std::uint32_t rate) {
  const float w1 = TWO_PI * frequency;
  const float w2 = TWO_PI * (2.0f * frequency);
  const float w3 = TWO_PI * (3.0f * frequency);
  const float ln1000 = std::log(1000.0f);
  for (std::size_t j = 0; j < count && start + j < out.size(); ++j) {
    const float t = static_cast<float>(j) / static_cast<float>(rate);
    const float tone = std::sin(w1 * t) + 0.4f * std::sin(w2 * t) + 0.15f * std::sin(w3 * t);
    out[start + j] += tone * std::min(t / 0.004f, 1.0f) * std::exp(-ln1000 * t / decay);
  }
}

void scale_to_peak(std::vector<float>& x, float peak) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));
  if (p > 0.0f) {
    const float g = peak / p;
    for (float& v : x) v *= g;
  }
}

std::vector<float> time_warning_at(std::uint32_t rate) {
  const auto bytes = time_warning_wav();
  auto clip = parse_wav_pcm16(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  if (!clip || clip->channels == 0) return {};
  std::vector<float> mono(clip->frames);
  for (std::size_t f = 0; f < clip->frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < clip->channels; ++c) sum += static_cast<float>(clip->samples[f * clip->channels + c]) / 32768.0f;
    mono[f] = sum / static_cast<float>(clip->channels);
  }
  if (rate != 48000) {
    CatmullRomResampler r(48000, rate);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<std::uint64_t>(mono.size()) * rate / 48000) + 16);
    std::array<float, 64> produced{};
    const auto feed = [&](float x) {
      const std::size_t n = std::min(r.push(x, produced), produced.size());
      out.insert(out.end(), produced.begin(), produced.begin() + static_cast<std::ptrdiff_t>(n));
    };
    for (float x : mono) feed(x);
    for (int i = 0; i < 4; ++i) feed(0.0f);  // flush the interpolator's history
    out.resize(static_cast<std::size_t>(static_cast<std::uint64_t>(rate) * clip->frames / 48000));
    mono = std::move(out);
  }
  scale_to_peak(mono, Chimes::TIME_WARNING_PEAK);
  return mono;
}

}  // namespace

Chimes::Chimes(std::uint32_t rate) {
  if (rate == 0) rate = 48000;
  const float s = static_cast<float>(rate);

  // 1: notification, C6 then G5.
  std::vector<float>& c1 = chimes_[0];
  c1.assign(length(0.59f, rate), 0.0f);
  add_note(c1, 1046.5f, 0, std::min(c1.size(), length(0.35f, rate)), 0.35f, rate);
  add_note(c1, 784.0f, length(0.14f, rate), std::min(c1.size() - length(0.14f, rate), length(0.45f, rate)), 0.45f,
           rate);

  // 2: a short E6 blip with a 4 ms attack and a 40 ms release.
  std::vector<float>& c2 = chimes_[1];
  const std::size_t n2 = length(0.12f, rate);
  c2.assign(n2, 0.0f);
  for (std::size_t i = 0; i < n2; ++i) {
    const float t = static_cast<float>(i) / s;
    const float release = std::min((static_cast<float>(n2 - i) / s) / 0.04f, 1.0f);
    c2[i] = (std::sin(TWO_PI * 1318.5f * t) + 0.15f * std::sin(TWO_PI * 2637.0f * t)) * std::min(t / 0.004f, 1.0f) *
            release;
  }

  // 3: a rising G5, C6, E6 arpeggio.
  std::vector<float>& c3 = chimes_[2];
  c3.assign(length(0.67f, rate), 0.0f);
  add_note(c3, 784.0f, 0, std::min(c3.size(), length(0.25f, rate)), 0.25f, rate);
  add_note(c3, 1046.5f, length(0.11f, rate), std::min(c3.size() - length(0.11f, rate), length(0.25f, rate)), 0.25f,
           rate);
  add_note(c3, 1318.5f, length(0.22f, rate), std::min(c3.size() - length(0.22f, rate), length(0.45f, rate)), 0.45f,
           rate);

  // 4: the test tone, A4 for half a second with a 20 ms attack and 100 ms release.
  std::vector<float>& c4 = chimes_[3];
  const std::size_t n4 = length(0.5f, rate);
  c4.assign(n4, 0.0f);
  for (std::size_t i = 0; i < n4; ++i) {
    const float t = static_cast<float>(i) / s;
    c4[i] = std::sin(TWO_PI * 440.0f * t) * std::min(t / 0.02f, 1.0f) *
            std::min((static_cast<float>(n4 - i) / s) / 0.1f, 1.0f);
  }

  for (auto& c : chimes_) scale_to_peak(c, CHIME_PEAK);
  time_warning_ = time_warning_at(rate);
}

void Chimes::begin_block(std::uint8_t room_chime, std::uint8_t chime_request, bool time_warning, bool in_room) noexcept {
  if (time_warning) time_warning_position_ = 0;
  const std::uint8_t room = in_room && room_chime >= 1 && room_chime <= 4 ? room_chime : 0;
  const std::uint8_t asked = chime_request >= 1 && chime_request <= 4 ? chime_request : 0;
  if (!in_room && cut_) position_ = NOTHING;
  if (asked != 0) {
    current_ = static_cast<std::uint64_t>((room > asked ? room : asked) - 1);
    position_ = 0;
    cut_ = false;
  } else if (room != 0) {
    // A room chime that interrupts a playing one keeps that one's cut flag: it
    // must not turn a chime the member asked for into one the room may cut.
    cut_ = playing() ? cut_ : true;
    current_ = static_cast<std::uint64_t>(room - 1);
    position_ = 0;
  }
}

}  // namespace tova
