/*
 * Plays the backing track inside the audio callback: the same frames go through the fader into the
 * room bus and, without the fader, into datagrams for the relay. play() reads the position once,
 * try-locks the player, mixes frame by frame and calls send_block whenever a block is full. A
 * partly filled block carries over to the next call in `fill_`. advance_position then publishes
 * how far the call got, unless a seek came in between.
 */
#include "engine/src/pgm/pgm_sender.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>

#include "engine/src/context/engine_context.h"

namespace tova {

namespace {
// A fader is heard down to -59 dB; -60 dB and below is silence.
constexpr int LOWEST_HEARD_DB = -59;
}  // namespace

bool send_from(int socket, const Session& session, Bytes datagram) noexcept {
  if (socket < 0 || !session.relay.has_value()) return false;
  // A socket of either family: IPv4 addresses as they are, IPv6 ones (mapped
  // IPv4 included) normalised, so an IPv4 socket can reach a mapped address.
  const SocketAddress to = session.relay->normalised();
  // MSG_DONTWAIT makes a full socket buffer fail at once instead of blocking the audio thread.
  return ::sendto(socket, datagram.data(), datagram.size(), MSG_DONTWAIT, to.raw(), to.length()) ==
         static_cast<ssize_t>(datagram.size());
}

// The clamp keeps writes inside `block_`, which holds 256 stereo frames, and turns 0 into 1, as a
// size of 0 would never equal the fill count.
PgmSender::PgmSender(std::uint64_t block_size, std::optional<OpusEncoder> mono,
                     std::optional<OpusEncoder> stereo) noexcept
    : block_size_(static_cast<std::size_t>(std::clamp<std::uint64_t>(block_size, 1, MAX_BLOCK))),
      mono_(std::move(mono)),
      stereo_(std::move(stereo)) {}

void PgmSender::send_block(PgmState& pgm, int socket, const Session& session, std::uint32_t sender_clock) noexcept {
  OpusEncoder* encoder = channels_ == 2 ? (stereo_ ? &*stereo_ : nullptr) : (mono_ ? &*mono_ : nullptr);
  // The number is used up even when nothing gets encoded or sent, so no later block repeats it.
  const std::uint32_t number = pgm.frame_counter.fetch_add(1, std::memory_order_relaxed);
  const std::size_t length =
      encode_and_seal_audio(encoder, pgm.link, number, sender_clock,
                            std::span<const float>(block_.data(), fill_ * channels_),
                            static_cast<unsigned>(channels_), datagram_);
  if (length != 0) (void)send_from(socket, session, Bytes(datagram_.data(), length));
  fill_ = 0;
}

PgmSender::Gains PgmSender::play(PgmState& pgm, const MemberMixes& mixes, const Session& session,
                                 const Call& call) noexcept {
  const std::size_t m = call.frames;
  // Cleared before the early returns, so the taps get silence rather than the previous call's
  // track.
  std::fill_n(call.copy_left.begin(), std::min(m, call.copy_left.size()), 0.0f);
  std::fill_n(call.copy_right.begin(), std::min(m, call.copy_right.size()), 0.0f);
  if (!pgm.active.load(std::memory_order_acquire)) {
    // Frames from before a pause must not share a block with those after it.
    fill_ = 0;
    return Gains{};
  }
  auto guard = pgm.player.try_lock();
  // The position stays put, so the track resumes at the same frame in the next call.
  if (!guard || (*guard)->socket < 0) return Gains{};
  const PgmState::Player& player = **guard;

  const PgmSong* song = player.song ? &*player.song : nullptr;
  const std::uint64_t total = song != nullptr ? song->frames() : 0;
  const std::uint64_t start = pgm.position.load(std::memory_order_acquire);
  std::uint64_t p = start;

  // The fader.
  float gain = 1.0f;
  float pan_left = 1.0f;
  float pan_right = 1.0f;
  if (call.stream) {
    const MixWord w = mixes.word(*call.stream);
    // Mute beats solo; a solo elsewhere silences the track unless it is soloed too.
    const bool heard = (w.solo() || !call.solo_active) && !w.mute() && w.gain_db() >= LOWEST_HEARD_DB;
    // For example, -20 dB gives a gain of 0.1.
    gain = heard ? std::pow(10.0f, static_cast<float>(w.gain_db()) / 20.0f) : 0.0f;
    // Panning only lowers the far side: at 0.5 the left gets 0.5 and the right stays at 1.
    pan_left = std::min(1.0f - w.pan(), 1.0f);
    pan_right = std::min(1.0f + w.pan(), 1.0f);
  }

  // A change between mono and stereo songs drops the partly filled block.
  const std::size_t channels = song != nullptr && song->channels == 2 ? 2 : 1;
  if (channels != channels_) {
    fill_ = 0;
    channels_ = channels;
  }

  for (std::size_t i = 0; i < m && p < total; ++i, ++p) {
    // Stereo frame 100 sits at samples 200 and 201. `song` is not null here, because without one
    // `total` is 0 and the loop never runs.
    const std::size_t at = static_cast<std::size_t>(p) * song->channels;
    const float level = song->level;
    const float left = (at < song->samples.size() ? song->samples[at] / 32767.0f : 0.0f) * level;
    const float right = channels == 2 ? (at + 1 < song->samples.size() ? song->samples[at + 1] / 32767.0f : 0.0f) * level
                                      : left;
    call.bus_left[i] += left * gain * pan_left;
    call.bus_right[i] += right * gain * pan_right;
    call.copy_left[i] = left;
    call.copy_right[i] = right;
    block_[fill_ * channels] = left;
    if (channels == 2) block_[fill_ * 2 + 1] = right;
    // One call may send several blocks: 480 frames in blocks of 64 send 7 and leave 32 waiting.
    if (++fill_ == block_size_) send_block(pgm, player.socket, session, call.sender_clock);
  }
  (void)advance_position(pgm, start, p, total);
  return Gains{pan_left * gain, pan_right * gain, true, call.stream};
}

bool PgmSender::advance_position(PgmState& pgm, std::uint64_t start, std::uint64_t reached,
                                 std::uint64_t total) noexcept {
  // A seek stored during the call wins the compare-and-swap; only a call whose
  // position stood ends the song, or the seek would keep its position and stop.
  std::uint64_t expected = start;
  // If a call read 1000 and reached 1480 while a seek stored 96000, the swap fails and 96000
  // stands. With no song `total` is 0, so a successful swap clears `active`.
  const bool advanced = pgm.position.compare_exchange_strong(expected, reached, std::memory_order_acq_rel);
  if (advanced && reached >= total) pgm.active.store(false, std::memory_order_release);  // the song ended
  return advanced;
}

}  // namespace tova
