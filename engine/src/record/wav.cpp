#include "engine/src/record/wav.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tova {

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool id_is(std::span<const std::uint8_t> b, std::size_t at, const char* id) noexcept {
  return std::memcmp(b.data() + at, id, 4) == 0;
}

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

}  // namespace

Result<PcmClip> parse_wav_pcm16_any_rate(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !id_is(bytes, 0, "RIFF") || !id_is(bytes, 8, "WAVE")) {
    return fail("不是 WAV 檔(缺少 RIFF/WAVE 標頭)");
  }
  std::optional<std::uint16_t> channels;
  std::uint32_t rate = 0;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::size_t length = u32_at(bytes, at + 4);
    const std::size_t body = at + 8;
    const std::size_t available = bytes.size() - body;
    if (id_is(bytes, at, "fmt ")) {
      if (length < 16 || length > available) return fail("WAV 檔的 fmt 區塊不完整");
      std::uint16_t format = u16_at(bytes, body);
      const std::uint16_t ch = u16_at(bytes, body + 2);
      rate = u32_at(bytes, body + 4);
      const std::uint16_t block = u16_at(bytes, body + 12);
      const std::uint16_t bits = u16_at(bytes, body + 14);
      // The extensible form names its real format in the first two bytes of
      // its sub-format GUID.
      if (format == FORMAT_EXTENSIBLE && length >= 40) format = u16_at(bytes, body + 24);
      if (format != FORMAT_PCM || bits != 16) return fail("WAV 檔不是 16 位元 PCM");
      if (ch == 0 || ch > 32 || block != ch * 2) return fail("WAV 檔的聲道數不對");
      if (rate == 0) return fail("WAV 檔的取樣率不對");
      channels = ch;
    } else if (id_is(bytes, at, "data")) {
      if (!channels) return fail("WAV 檔的 data 區塊在 fmt 之前");
      const std::size_t usable = std::min(length, available);
      PcmClip clip;
      clip.channels = *channels;
      clip.sample_rate = rate;
      clip.frames = usable / (2u * *channels);
      clip.samples.resize(clip.frames * *channels);
      for (std::size_t i = 0; i < clip.samples.size(); ++i) {
        clip.samples[i] = static_cast<std::int16_t>(u16_at(bytes, body + 2 * i));
      }
      return clip;
    }
    if (length > available) break;
    at = body + length + (length & 1);  // chunks are padded to an even length
  }
  return fail("WAV 檔沒有 data 區塊");
}

Result<PcmClip> parse_wav_pcm16(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t RATE = 48000;
  if (bytes.size() < 12 || !id_is(bytes, 0, "RIFF") || !id_is(bytes, 8, "WAVE")) return fail("不是 WAV 檔");
  if (bytes.size() < 20) return fail("WAV 檔沒有聲音資料");
  std::optional<std::uint16_t> channels;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::size_t claimed = u32_at(bytes, at + 4);
    const std::size_t body = at + 8;
    const std::size_t length = std::min(claimed, bytes.size() - body);
    if (id_is(bytes, at, "fmt ") && length >= 16) {
      const std::uint16_t format = u16_at(bytes, body);
      if (format != FORMAT_PCM && format != FORMAT_EXTENSIBLE) return fail("WAV 格式不是 PCM");
      channels = u16_at(bytes, body + 2);
      rate = u32_at(bytes, body + 4);
      bits = u16_at(bytes, body + 14);
    } else if (id_is(bytes, at, "data")) {
      if (!channels) return fail("WAV 檔沒有格式資訊");
      if (bits != 16 || rate != RATE || *channels == 0) {
        return fail(fmt::format("WAV 要是 16 位元、{} Hz(現在 {} 位元、{} Hz)", RATE, bits, rate));
      }
      const std::uint64_t frames = (length / 2) / *channels;
      if (frames > MAX_CLIP_FRAMES) return fail(fmt::format("太長了(最多 {} 分鐘)", 15));
      PcmClip clip;
      clip.channels = std::min<std::uint16_t>(*channels, 2);
      clip.sample_rate = RATE;
      clip.frames = frames;
      clip.samples.resize(frames * clip.channels);
      const std::size_t stride = 2u * *channels;
      for (std::uint64_t f = 0; f < frames; ++f) {
        for (std::uint16_t c = 0; c < clip.channels; ++c) {
          clip.samples[f * clip.channels + c] = static_cast<std::int16_t>(u16_at(bytes, body + f * stride + 2u * c));
        }
      }
      return clip;
    }
    // A chunk that claims more than is there ends the walk here.
    at = body + claimed + (claimed & 1);
  }
  return fail("WAV 檔沒有聲音資料");
}

}  // namespace tova
