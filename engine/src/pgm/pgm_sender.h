#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/src/opus.h"
#include "core/src/packet.h"
#include "engine/src/pgm/pgm_state.h"
#include "engine/src/session/session.h"

namespace tova {

struct MemberMixes;

// [audio-thread] Sends one sealed datagram from `socket` to the session's relay;
// false when there is no relay or the send failed. Never retries or logs.
bool send_from(int socket, const Session& session, Bytes datagram) noexcept;

// The output callback's backing-track step: plays the next frames of the shared
// song into the room bus through the track's fader, keeps a copy before the
// fader for the taps, and cuts the same frames into blocks that are encoded,
// sealed on the track's own Link and sent from its own socket, at full level
// whatever the fader says.
//
// Two phases: the constructor takes the encoders; play() allocates nothing.
// [audio-thread, output] One thread.
class PgmSender {
 public:
  static constexpr std::size_t MAX_BLOCK = 256;

  // The fader's gains this call (0 when nothing played), for the recorder's mix,
  // and what the taps need.
  struct Gains {
    float left = 0.0f;
    float right = 0.0f;
    bool played = false;                  // the player was taken: the copy is this call's track
    std::optional<std::uint16_t> source;  // the call's `stream`
  };
  struct Call {
    std::size_t frames = 0;          // m engine frames
    std::uint32_t sender_clock = 0;  // microseconds since the audio clock origin
    bool solo_active = false;
    std::span<float> bus_left, bus_right;    // the room bus, added to
    std::span<float> copy_left, copy_right;  // cleared, then the track before its fader
    // The id under which the room lists the member's own track, whose mix word is
    // the fader; none while the room lists none (then unity, centred).
    std::optional<std::uint16_t> stream;
  };

  // `block_size`: frames per datagram, clamped to 1..256. Encoders only for
  // 64-frame blocks; without them blocks go out as 16-bit PCM.
  PgmSender(std::uint64_t block_size, std::optional<OpusEncoder> mono, std::optional<OpusEncoder> stereo) noexcept;

  Gains play(PgmState& pgm, const MemberMixes& mixes, const Session& session, const Call& call) noexcept;

  std::size_t block_fill() const noexcept { return fill_; }

  // [audio-thread] The end of a call that read `start` and played up to
  // `reached` of `total` frames: moves the position unless a seek replaced it
  // meanwhile, and stops the track only when the song ended and no seek came.
  // Returns whether the position moved.
  [[nodiscard]] static bool advance_position(PgmState& pgm, std::uint64_t start, std::uint64_t reached,
                                             std::uint64_t total) noexcept;

 private:
  void send_block(PgmState& pgm, int socket, const Session& session, std::uint32_t sender_clock) noexcept;

  std::size_t block_size_;
  std::optional<OpusEncoder> mono_;
  std::optional<OpusEncoder> stereo_;
  std::array<float, 2 * MAX_BLOCK> block_{};
  std::size_t fill_ = 0;
  std::size_t channels_ = 1;
  std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> datagram_{};
};

}  // namespace tova
