#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/error.h"
#include "core/src/packet.h"

struct OpusCustomMode;
struct OpusCustomEncoder;
struct OpusCustomDecoder;

// Opus Custom (the CELT layer of libopus in custom mode) at 48 kHz, and the one
// operation with which every audio sender turns a frame of float samples into a
// sealed audio datagram.
//
// Two phases: create() allocates (control thread); encode, decode, conceal and
// reset never allocate or block and run on the audio threads. An encoder or decoder
// belongs to one thread at a time.

namespace tova {

inline constexpr unsigned OPUS_SAMPLE_RATE = 48000;
// The frame sizes with a custom mode: 64 samples on the room paths, 960 for the live
// broadcast and its listener. libopus 1.3.1 aborts the whole process when a custom
// decoder of some other sizes (128 and 256 among them) decodes, so no other size is
// created; the room paths send every other frame size as PCM.
inline constexpr unsigned OPUS_ROOM_FRAME = 64;
inline constexpr unsigned OPUS_BROADCAST_FRAME = 960;
// Largest Opus packet encode_and_seal_audio sends: the stereo budget at 64 samples.
inline constexpr std::size_t OPUS_MAX_ROOM_PACKET = 26;
// Largest frame the PCM path sends, in samples (mono).
inline constexpr std::size_t PCM_MAX_SAMPLES = 256;

class OpusEncoder {
 public:
  // [control-thread] A mode for 48 kHz and `frame` samples per channel, and an
  // encoder for `channels` (1 or 2) with libopus's default options. Errors:
  // "Opus 自訂模式建立失敗({} 樣本,錯誤 {})" (frame sizes other than 64 and 960 are refused with
  // the bad-argument code), "Opus 編碼器建立失敗(錯誤 {})".
  [[nodiscard]] static Result<OpusEncoder> create(unsigned frame, unsigned channels);

  OpusEncoder(OpusEncoder&& other) noexcept;
  OpusEncoder& operator=(OpusEncoder&& other) noexcept;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;
  ~OpusEncoder();

  unsigned frame() const noexcept { return frame_; }
  unsigned channels() const noexcept { return channels_; }
  // Bytes allowed per frame: frame x 26 / 64 for stereo, frame / 4 for mono (26 and
  // 16 at 64 samples, about 1.6 and 0.75 bit per sample).
  unsigned budget() const noexcept { return budget_; }

  // [audio-thread] Encodes one frame of frame x channels interleaved samples into at
  // most `max_bytes` bytes of `out`: the packet length, or a negative libopus error.
  [[nodiscard]] int encode(std::span<const float> samples, MutableBytes out, unsigned max_bytes) noexcept;

  // The libopus handles, for callers that drive libopus themselves (the broadcast
  // packager). Owned by this object.
  OpusCustomEncoder* handle() const noexcept { return encoder_; }
  OpusCustomMode* mode() const noexcept { return mode_; }

 private:
  OpusEncoder(OpusCustomMode* mode, OpusCustomEncoder* encoder, unsigned frame, unsigned channels) noexcept;
  void release() noexcept;

  OpusCustomMode* mode_ = nullptr;
  OpusCustomEncoder* encoder_ = nullptr;
  unsigned frame_ = 0;
  unsigned channels_ = 0;
  unsigned budget_ = 0;
};

class OpusDecoder {
 public:
  // [control-thread] As OpusEncoder::create; the decoder's failure text is
  // "Opus 解碼器建立失敗(錯誤 {})".
  [[nodiscard]] static Result<OpusDecoder> create(unsigned frame, unsigned channels);

  OpusDecoder(OpusDecoder&& other) noexcept;
  OpusDecoder& operator=(OpusDecoder&& other) noexcept;
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;
  ~OpusDecoder();

  unsigned frame() const noexcept { return frame_; }
  unsigned channels() const noexcept { return channels_; }

  // [audio-thread] Decodes one packet into frame x channels interleaved samples
  // (`out` must hold them): samples per channel (the frame size when all is well) or
  // a negative libopus error.
  [[nodiscard]] int decode(Bytes packet, std::span<float> out) noexcept;
  // [audio-thread] Conceals one missing frame from the decoder's history.
  [[nodiscard]] int conceal(std::span<float> out) noexcept;
  // [audio-thread] Forgets the decoder's history.
  void reset() noexcept;

  OpusCustomDecoder* handle() const noexcept { return decoder_; }
  OpusCustomMode* mode() const noexcept { return mode_; }

 private:
  OpusDecoder(OpusCustomMode* mode, OpusCustomDecoder* decoder, unsigned frame, unsigned channels) noexcept;
  void release() noexcept;

  OpusCustomMode* mode_ = nullptr;
  OpusCustomDecoder* decoder_ = nullptr;
  unsigned frame_ = 0;
  unsigned channels_ = 0;
};

// [audio-thread] Turns one frame into a sealed audio datagram in `out` (see
// seal_audio): the datagram length, or 0 when nothing is to be sent.
//
// With an encoder: the frame must match it (channels, frame x channels samples, a
// budget within 26 bytes), else 0 without using a sequence number; then one Opus
// packet within the budget, sealed as codec 1.
//
// Without one the frame goes out as mono 16-bit PCM, whatever came in: stereo is
// averaged pairwise, at most 256 samples are sent (the caller keeps `samples` at 512
// or fewer), each is clamped to -1..1, scaled by 32767 and truncated toward zero
// (NaN sends silence). `channels` is 1 or 2.
[[nodiscard]] std::size_t encode_and_seal_audio(OpusEncoder* encoder, Link& link, std::uint32_t frame_counter,
                                                std::uint32_t sender_clock, std::span<const float> samples,
                                                unsigned channels,
                                                std::span<std::uint8_t, MAX_AUDIO_DATAGRAM> out) noexcept;

}  // namespace tova
