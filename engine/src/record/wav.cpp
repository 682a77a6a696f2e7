#include "engine/src/record/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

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

namespace {

constexpr std::uint32_t PCM16_RATE = 48000;
// A data size no writer means: one that could not seek back to fill it in, or
// a WAV past 4 GiB, which the 32-bit field cannot hold.
constexpr std::uint32_t OPEN_ENDED = 0xFFFFFFFF;

// Where the samples of a 16-bit 48 kHz WAV lie.
struct Pcm16Data {
  std::uint16_t channels = 0;  // of the file; the clip keeps at most two
  std::uint64_t at = 0;        // the data chunk's body
  std::uint64_t frames = 0;    // whole frames there, at most MAX_CLIP_FRAMES
};

// Walks the chunks of a WAV of `size` bytes that `read(at, into)` fills pieces
// of (false when it cannot); the samples themselves are not read, so the
// 15-minute bound holds before anything is allocated for them.
template <class Read>
Result<Pcm16Data> find_pcm16_data(std::uint64_t size, Read&& read) {
  std::array<std::uint8_t, 16> b{};
  const auto part = [&](std::size_t n) { return std::span<std::uint8_t>(b.data(), n); };
  if (size < 12 || !read(0, part(12)) || !id_is(b, 0, "RIFF") || !id_is(b, 8, "WAVE")) return fail("不是 WAV 檔");
  if (size < 20) return fail("WAV 檔沒有聲音資料");
  std::optional<std::uint16_t> channels;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint64_t at = 12;
  while (at + 8 <= size) {
    if (!read(at, part(8))) break;
    const std::uint32_t claimed = u32_at(b, 4);
    const std::uint64_t body = at + 8;
    const std::uint64_t there = size - body;
    const std::uint64_t length = claimed == OPEN_ENDED ? there : std::min<std::uint64_t>(claimed, there);
    if (id_is(b, 0, "fmt ") && length >= 16) {
      if (!read(body, part(16))) break;
      const std::uint16_t format = u16_at(b, 0);
      if (format != FORMAT_PCM && format != FORMAT_EXTENSIBLE) return fail("WAV 格式不是 PCM");
      channels = u16_at(b, 2);
      rate = u32_at(b, 4);
      bits = u16_at(b, 14);
    } else if (id_is(b, 0, "data")) {
      if (!channels) return fail("WAV 檔沒有格式資訊");
      if (bits != 16 || rate != PCM16_RATE || *channels == 0) {
        return fail(fmt::format("WAV 要是 16 位元、{} Hz(現在 {} 位元、{} Hz)", PCM16_RATE, bits, rate));
      }
      const std::uint64_t frames = (length / 2) / *channels;
      if (frames > MAX_CLIP_FRAMES) return fail(fmt::format("太長了(最多 {} 分鐘)", 15));
      return Pcm16Data{*channels, body, frames};
    }
    // A chunk that claims more than is there ends the walk here.
    at = body + claimed + (claimed & 1);
  }
  return fail("WAV 檔沒有聲音資料");
}

// Copies the first one or two samples of each of `frames` whole frames of
// `channels` samples.
void keep_first_two(std::span<const std::uint8_t> bytes, std::uint16_t channels, std::size_t frames,
                    std::int16_t* out) noexcept {
  const std::uint16_t kept = std::min<std::uint16_t>(channels, 2);
  const std::size_t stride = 2u * channels;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < kept; ++c) *out++ = static_cast<std::int16_t>(u16_at(bytes, f * stride + 2u * c));
  }
}

PcmClip empty_clip(const Pcm16Data& data) {
  PcmClip clip;
  clip.channels = std::min<std::uint16_t>(data.channels, 2);
  clip.sample_rate = PCM16_RATE;
  return clip;
}

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace

Result<PcmClip> parse_wav_pcm16(std::span<const std::uint8_t> bytes) {
  const auto data = find_pcm16_data(bytes.size(), [&](std::uint64_t at, std::span<std::uint8_t> into) {
    if (at > bytes.size() || into.size() > bytes.size() - at) return false;
    std::memcpy(into.data(), bytes.data() + at, into.size());
    return true;
  });
  if (!data) return tl::unexpected(data.error());
  PcmClip clip = empty_clip(*data);
  clip.frames = data->frames;
  clip.samples.resize(data->frames * clip.channels);
  keep_first_two(bytes.subspan(data->at), data->channels, data->frames, clip.samples.data());
  return clip;
}

Result<PcmClip> read_wav_pcm16(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(system_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("不是 WAV 檔");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  int error = 0;
  // Fills `into` from `at`: the bytes read, fewer at the end of the file (one
  // that shrank meanwhile) or on an error, which is kept.
  const auto read_at = [&](std::uint64_t at, std::span<std::uint8_t> into) -> std::size_t {
    std::size_t done = 0;
    while (done < into.size()) {
      const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  };
  const auto data = find_pcm16_data(
      size, [&](std::uint64_t at, std::span<std::uint8_t> into) { return read_at(at, into) == into.size(); });
  if (error != 0) return fail(system_text(error));
  if (!data) return tl::unexpected(data.error());

  PcmClip clip = empty_clip(*data);
  clip.samples.resize(data->frames * clip.channels);
  // Whole frames at a time, a few hundred kilobytes: the file's other channels
  // pass through this buffer and are never held.
  const std::size_t stride = 2u * data->channels;
  const std::size_t block_frames = std::max<std::size_t>(1, (256 * 1024) / stride);
  std::vector<std::uint8_t> block(block_frames * stride);
  std::uint64_t frames = 0;
  while (frames < data->frames) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, data->frames - frames));
    const std::size_t got = read_at(data->at + frames * stride, std::span<std::uint8_t>(block.data(), want * stride));
    if (error != 0) return fail(system_text(error));
    const std::size_t whole = got / stride;
    keep_first_two(block, data->channels, whole, clip.samples.data() + frames * clip.channels);
    frames += whole;
    if (whole < want) break;  // the file ended early: what is there
  }
  clip.frames = frames;
  clip.samples.resize(frames * clip.channels);
  return clip;
}

}  // namespace tova
