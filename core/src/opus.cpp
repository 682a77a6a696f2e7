/*
 * Wraps libopus custom-mode codecs in move-only owners and turns a frame of float samples into a
 * sealed audio datagram. Creation builds the mode first and the encoder or decoder on top of it;
 * the object then owns both handles and frees them in the reverse order. On the send path a given
 * encoder selects Opus and a null one selects mono PCM, and both branches end in seal_audio, which
 * takes the sequence number. Buffer sizes are checked here because libopus receives only a pointer
 * and a frame size for the float samples.
 */
#include "core/src/opus.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/core.h>
#include <opus/opus_custom.h>

#include "core/src/link.h"

namespace tova {

namespace {

bool has_custom_mode(unsigned frame) noexcept { return frame == OPUS_ROOM_FRAME || frame == OPUS_BROADCAST_FRAME; }

// Creates the mode, or the error text for it.
Result<OpusCustomMode*> create_mode(unsigned frame) {
  int err = OPUS_OK;
  OpusCustomMode* mode = nullptr;
  if (!has_custom_mode(frame)) {
    // No libopus call is made for such a size. The mode stays null, so the failure branch below
    // reports this code.
    err = OPUS_BAD_ARG;
  } else {
    mode = opus_custom_mode_create(static_cast<opus_int32>(OPUS_SAMPLE_RATE), static_cast<int>(frame), &err);
  }
  if (mode == nullptr || err != OPUS_OK) {
    if (mode != nullptr) opus_custom_mode_destroy(mode);
    return fail(fmt::format("Opus 自訂模式建立失敗({} 樣本,錯誤 {})", frame, err));
  }
  // From here the caller owns the mode and has to destroy it if the codec cannot be built.
  return mode;
}

}  // namespace

// ---------------------------------------------------------------------------------
// OpusEncoder

Result<OpusEncoder> OpusEncoder::create(unsigned frame, unsigned channels) {
  auto mode = create_mode(frame);
  if (!mode) return tl::unexpected(mode.error());
  int err = OPUS_OK;
  OpusCustomEncoder* enc = opus_custom_encoder_create(*mode, static_cast<int>(channels), &err);
  if (enc == nullptr || err != OPUS_OK) {
    if (enc != nullptr) opus_custom_encoder_destroy(enc);
    // No object owns the mode yet, so it is freed by hand, after the encoder that refers to it.
    opus_custom_mode_destroy(*mode);
    return fail(fmt::format("Opus 編碼器建立失敗(錯誤 {})", err));
  }
  return OpusEncoder(*mode, enc, frame, channels);
}

// Takes over both handles. The budget is in whole bytes: a 960-sample frame gets 960 x 26 / 64 =
// 390 for stereo and 960 / 4 = 240 for mono. A channel count other than 2 uses the mono formula.
OpusEncoder::OpusEncoder(OpusCustomMode* mode, OpusCustomEncoder* encoder, unsigned frame, unsigned channels) noexcept
    : mode_(mode),
      encoder_(encoder),
      frame_(frame),
      channels_(channels),
      budget_(channels == 2 ? frame * 26 / 64 : frame / 4) {}

// The source keeps its sizes but holds null handles, so its destructor frees nothing. It must not
// encode again until another encoder is moved into it.
OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : mode_(std::exchange(other.mode_, nullptr)),
      encoder_(std::exchange(other.encoder_, nullptr)),
      frame_(other.frame_),
      channels_(other.channels_),
      budget_(other.budget_) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
  // Without this test a self-move would free the handles and leave the object empty.
  if (this != &other) {
    release();
    mode_ = std::exchange(other.mode_, nullptr);
    encoder_ = std::exchange(other.encoder_, nullptr);
    frame_ = other.frame_;
    channels_ = other.channels_;
    budget_ = other.budget_;
  }
  return *this;
}

OpusEncoder::~OpusEncoder() { release(); }

void OpusEncoder::release() noexcept {
  // The encoder refers to the mode: encoder first.
  if (encoder_ != nullptr) opus_custom_encoder_destroy(encoder_);
  if (mode_ != nullptr) opus_custom_mode_destroy(mode_);
  // Cleared so that a later release finds nothing to free a second time.
  encoder_ = nullptr;
  mode_ = nullptr;
}

int OpusEncoder::encode(std::span<const float> samples, MutableBytes out, unsigned max_bytes) noexcept {
  // The count covers both channels, so a stereo frame of 64 needs exactly 128 floats. libopus
  // would read that many whatever the span holds.
  if (samples.size() != std::size_t{frame_} * channels_) return OPUS_BAD_ARG;
  // The smaller of the caller's limit and the real buffer, since libopus may write up to this many
  // bytes.
  const auto limit = static_cast<int>(std::min<std::size_t>(max_bytes, out.size()));
  return opus_custom_encode_float(encoder_, samples.data(), static_cast<int>(frame_), out.data(), limit);
}

// ---------------------------------------------------------------------------------
// OpusDecoder

Result<OpusDecoder> OpusDecoder::create(unsigned frame, unsigned channels) {
  auto mode = create_mode(frame);
  if (!mode) return tl::unexpected(mode.error());
  int err = OPUS_OK;
  OpusCustomDecoder* dec = opus_custom_decoder_create(*mode, static_cast<int>(channels), &err);
  if (dec == nullptr || err != OPUS_OK) {
    if (dec != nullptr) opus_custom_decoder_destroy(dec);
    // As in the encoder's creation, the mode has no owner at this point and goes after the
    // decoder.
    opus_custom_mode_destroy(*mode);
    return fail(fmt::format("Opus 解碼器建立失敗(錯誤 {})", err));
  }
  return OpusDecoder(*mode, dec, frame, channels);
}

OpusDecoder::OpusDecoder(OpusCustomMode* mode, OpusCustomDecoder* decoder, unsigned frame, unsigned channels) noexcept
    : mode_(mode), decoder_(decoder), frame_(frame), channels_(channels) {}

// Nulls the source's handles, so that just one of the two objects frees them.
OpusDecoder::OpusDecoder(OpusDecoder&& other) noexcept
    : mode_(std::exchange(other.mode_, nullptr)),
      decoder_(std::exchange(other.decoder_, nullptr)),
      frame_(other.frame_),
      channels_(other.channels_) {}

OpusDecoder& OpusDecoder::operator=(OpusDecoder&& other) noexcept {
  if (this != &other) {
    release();
    mode_ = std::exchange(other.mode_, nullptr);
    decoder_ = std::exchange(other.decoder_, nullptr);
    frame_ = other.frame_;
    channels_ = other.channels_;
  }
  return *this;
}

OpusDecoder::~OpusDecoder() { release(); }

void OpusDecoder::release() noexcept {
  // The decoder refers to the mode, so the mode has to outlive it.
  if (decoder_ != nullptr) opus_custom_decoder_destroy(decoder_);
  if (mode_ != nullptr) opus_custom_mode_destroy(mode_);
  decoder_ = nullptr;
  mode_ = nullptr;
}

int OpusDecoder::decode(Bytes packet, std::span<float> out) noexcept {
  // A larger buffer is accepted, unlike in encode: only its first frame x channels floats are
  // written.
  if (out.size() < std::size_t{frame_} * channels_) return OPUS_BUFFER_TOO_SMALL;
  // An empty packet would ask libopus to conceal; that is conceal()'s job.
  if (packet.empty()) return OPUS_INVALID_PACKET;
  return opus_custom_decode_float(decoder_, packet.data(), static_cast<int>(packet.size()), out.data(),
                                  static_cast<int>(frame_));
}

int OpusDecoder::conceal(std::span<float> out) noexcept {
  if (out.size() < std::size_t{frame_} * channels_) return OPUS_BUFFER_TOO_SMALL;
  // A null packet of length 0 is libopus's request for loss concealment. It advances the decoder's
  // history by one frame, so call it in stream order, once for each lost frame.
  return opus_custom_decode_float(decoder_, nullptr, 0, out.data(), static_cast<int>(frame_));
}

void OpusDecoder::reset() noexcept { opus_custom_decoder_ctl(decoder_, OPUS_RESET_STATE); }

// ---------------------------------------------------------------------------------
// encode_and_seal_audio

namespace {

std::int16_t to_pcm16(float v) noexcept {
  // NaN has to be caught first: clamp would let it through, and converting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  // Full scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767. 0.5 gives 16383.5, which is
  // sent as 16383.
  v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));  // truncates toward zero
}

// Opus branch of encode_and_seal_audio. The budget test also turns away 960-sample encoders, whose
// 240 or 390 bytes would not fit the packet buffer below.
std::size_t seal_opus(OpusEncoder& encoder, Link& link, std::uint32_t frame_counter, std::uint32_t sender_clock,
                      std::span<const float> samples, unsigned channels,
                      std::span<std::uint8_t, MAX_AUDIO_DATAGRAM> out) noexcept {
  // Mismatches are refused before seal_audio, so they use no sequence number.
  if (channels != encoder.channels() || samples.size() != std::size_t{encoder.frame()} * encoder.channels() ||
      encoder.budget() > OPUS_MAX_ROOM_PACKET) {
    return 0;
  }
  std::array<std::uint8_t, OPUS_MAX_ROOM_PACKET> packet;
  const int n = encoder.encode(samples, packet, encoder.budget());
  // A libopus error or an empty result also ends here, before a sequence number is taken.
  if (n <= 0) return 0;
  return seal_audio(link, frame_counter, sender_clock, static_cast<std::uint8_t>(Codec::OpusCustom),
                    encoder.channels(), Bytes(packet).first(static_cast<std::size_t>(n)), out);
}

std::size_t seal_pcm(Link& link, std::uint32_t frame_counter, std::uint32_t sender_clock,
                     std::span<const float> samples, unsigned channels,
                     std::span<std::uint8_t, MAX_AUDIO_DATAGRAM> out) noexcept {
  // Samples per channel: 128 stereo floats are 64 frames and leave as 64 mono samples, or 128
  // bytes. The division relies on the caller having refused 0 channels.
  const std::size_t frames = samples.size() / channels;
  std::array<float, PCM_MAX_SAMPLES> mono;
  std::span<const float> source = samples;
  if (channels != 1) {
    // Bounded by the buffer as well: a caller passing more than 512 samples gets
    // its first 256 frames sent rather than a stack overrun.
    const std::size_t pairs = std::min(samples.size() / 2, mono.size());
    for (std::size_t i = 0; i < pairs; ++i) mono[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
    source = std::span<const float>(mono.data(), pairs);
  }
  std::size_t n = std::min(frames, PCM_MAX_SAMPLES);
  if (samples.size() < channels) n = 0;
  // Keeps the loop below inside whichever buffer the source refers to, the caller's or the mono
  // mix.
  n = std::min(n, source.size());

  std::array<std::uint8_t, 2 * PCM_MAX_SAMPLES> pcm;
  for (std::size_t i = 0; i < n; ++i) {
    // The cast to unsigned keeps the two's complement bits, so -1 is written as 0xFFFF.
    wire::put_u16(&pcm[2 * i], static_cast<std::uint16_t>(to_pcm16(source[i])));
  }
  // n = 0 is refused by seal_audio and uses up a sequence number there.
  return seal_audio(link, frame_counter, sender_clock, static_cast<std::uint8_t>(Codec::Pcm16), 1,
                    Bytes(pcm).first(2 * n), out);
}

}  // namespace

std::size_t encode_and_seal_audio(OpusEncoder* encoder, Link& link, std::uint32_t frame_counter,
                                  std::uint32_t sender_clock, std::span<const float> samples, unsigned channels,
                                  std::span<std::uint8_t, MAX_AUDIO_DATAGRAM> out) noexcept {
  if (channels == 0) return 0;  // callers never pass it; no division by zero if one does
  // The pointer alone decides: a frame that the Opus branch refuses is not retried as PCM.
  if (encoder != nullptr) return seal_opus(*encoder, link, frame_counter, sender_clock, samples, channels, out);
  return seal_pcm(link, frame_counter, sender_clock, samples, channels, out);
}

}  // namespace tova
