/*
 * Carries the room's audio and its mix to the running push. For audio, a packet is opened under a
 * try-lock, filled block by block in one reused buffer and pushed whole into the ring; when the
 * lock is busy, that call delivers nothing. For the mix, the member's changes and the room's
 * announcements both update the stored state and go to the push under running_mutex, so it gets
 * them in the order they were stored.
 */
#include "engine/src/push/live_push.h"

#include <algorithm>
#include <cmath>

namespace tova {

PushTap::PushTap(std::shared_ptr<rt::SpscRing<float>> ring, std::size_t own_capacity_samples)
    : packet_(kMaxPacket, 0.0f), ring_(std::move(ring)), own_track_(own_capacity_samples) {}

std::optional<PushTap::Packet> PushTap::open(std::size_t m) noexcept {
  auto guard = lock_.try_lock();
  if (!guard) return std::nullopt;
  // Capping the frames keeps 13 blocks within the buffer, so add() needs no size check of its own.
  Packet packet(*this, std::move(*guard), std::min(m, kMaxFrames));
  float* p = packet_.data();
  p[0] = static_cast<float>(packet.frames_);
  p[1] = 0.0f;
  // The own track's block goes first; it is cut away again when nothing came.
  const std::span<float> samples(p + 4, 2 * packet.frames_);
  if (const std::optional<std::uint16_t> id = own_track_.read(packet.frames_, samples)) {
    p[2] = static_cast<float>(*id);
    p[3] = static_cast<float>(kFlagOwn);
    // Two packet floats, two block floats and the samples: 256 frames give 516, where the next
    // block starts. Without an own block length_ stays 2 and the first add() writes over this
    // space.
    packet.length_ = 4 + 2 * packet.frames_;
    packet.blocks_ = 1;
  }
  return packet;
}

bool PushTap::Packet::add(std::uint16_t id, std::uint8_t flags, std::span<const float> left,
                          std::span<const float> right) noexcept {
  if (blocks_ >= kMaxBlocks) return false;
  float* p = tap_->packet_.data() + length_;
  p[0] = static_cast<float>(id);
  p[1] = static_cast<float>(flags);
  float* s = p + 2;
  const std::size_t n = std::min({frames_, left.size(), right.size()});
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = left[i];
    s[2 * i + 1] = right[i];
  }
  // Every block holds the full 2 x n samples, so the next one starts where the layout says; a
  // short source must also clear what an earlier call left in the buffer.
  std::fill(s + 2 * n, s + 2 * frames_, 0.0f);
  length_ += 2 + 2 * frames_;
  ++blocks_;
  return true;
}

std::span<const float> PushTap::Packet::contents() const noexcept {
  return std::span<const float>(tap_->packet_.data(), length_);
}

void PushTap::Packet::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  tap_->packet_[1] = static_cast<float>(blocks_);
  if (!tap_->ring_->push_all(contents())) tap_->dropped_.fetch_add(1, std::memory_order_relaxed);
  guard_.reset();
}

void LivePush::set_own_stream(std::optional<std::uint16_t> id) noexcept {
  // Stored before the tap is looked at, so a tap published later picks the id up. All ones lies
  // outside the 16-bit range, which leaves 0xFFFF usable as an id.
  own_stream.store(id ? *id : 0xFFFFFFFFu);
  if (const auto tap = read_tap()) tap->own_track().set_track_id(id);
}

void LivePush::publish_tap(std::shared_ptr<PushTap> tap) {
  // A tap made with its own-track id keeps it until the session names one.
  if (const std::uint32_t own = own_stream.load(); tap && own <= 0xFFFF) {
    tap->own_track().set_track_id(static_cast<std::uint16_t>(own));
  }
  std::shared_ptr<PushTap> old;
  {
    std::lock_guard lock(parked_mutex_);
    old = std::move(parked_);
  }
  tap_.store(std::move(tap));
}

void LivePush::park_tap() {
  std::shared_ptr<PushTap> taken = tap_.load();
  tap_.store(nullptr);
  // Declared before the lock and so destroyed after it: the tap parked earlier is let go with the
  // mutex already free.
  std::shared_ptr<PushTap> old;
  std::lock_guard lock(parked_mutex_);
  old = std::exchange(parked_, std::move(taken));
}

void clear_live_push(LivePush& push) {
  push.room_mix.set(std::nullopt);
  push.pending_mix.with([](PendingLiveMix& p) { p.change.reset(); });
}

namespace {

using namespace std::chrono_literals;

// A state older than the known one is taken only this long after the known one
// came: a room that restarted its numbering is believed after that.
constexpr auto OLDER_MIX_GRACE = 3s;
constexpr std::uint8_t MAX_RESENDS = 5;
// What "the same" gain or pan is when the room echoes a change.
constexpr float SHOWN_TOLERANCE = 0.01f;

std::optional<float> clamped(std::optional<float> v, float lo, float hi) {
  if (!v.has_value() || !std::isfinite(*v)) return std::nullopt;
  return std::clamp(*v, lo, hi);
}

bool near(std::optional<float> wanted, float got) {
  return !wanted.has_value() || std::fabs(*wanted - got) <= SHOWN_TOLERANCE;
}

// Whether the room's state shows the pending change.
bool shown(const LiveMixChange& pending, float master_db, std::uint8_t reverb, const std::vector<Fader>& faders) {
  // The wanted value is limited before comparing: a pending 120 counts as shown by 100.
  if (pending.reverb.has_value() && std::min<unsigned>(*pending.reverb, 100) != reverb) return false;
  if (!near(clamped(pending.master_db, -60.0f, 24.0f), master_db)) return false;
  for (const FaderChange& f : pending.faders) {
    const auto got = std::find_if(faders.begin(), faders.end(), [&](const Fader& r) { return r.id == f.id; });
    // A fader the room does not list cannot hold the change back.
    if (got == faders.end()) continue;
    if (!near(clamped(f.db, -60.0f, 24.0f), got->db) || !near(clamped(f.pan, -1.0f, 1.0f), got->pan)) return false;
    if (f.mute.has_value() && *f.mute != got->mute) return false;
  }
  return true;
}

// Running lock held: the running push's mix follows every new state.
void send_to_running(LivePush& push, const LiveMixState& state) {
  if (push.running.has_value() && push.running->commands.has_value()) {
    send_push_command(*push.running->commands, state);
  }
}

}  // namespace

void apply_live_mix(LivePush& push, const LiveMixChange& change, Instant now) {
  const std::lock_guard running(push.running_mutex);
  push.room_mix.with([&](std::optional<LiveMixState>& mix) {
    // The copy keeps the room's stamp and version, so a local edit does not disturb the age check
    // in apply_room_live_mix.
    LiveMixState next = mix.has_value() ? *mix : LiveMixState{now, 0, 0.0f, 0, {}};
    apply_mix_change_to(next, change);
    send_to_running(push, next);
    mix = std::move(next);
    push.pending_mix.with([&](PendingLiveMix& p) {
      if (p.change.has_value()) {
        merge_mix_change(*p.change, change);
      } else {
        p.change = change;
      }
      p.resends = 0;
    });
  });
}

std::optional<RoomLiveMix> apply_room_live_mix(LivePush& push, std::uint32_t v, float master_db, std::uint8_t reverb,
                                               std::vector<Fader> faders, Instant now) {
  const std::lock_guard running(push.running_mutex);
  return push.room_mix.with([&](std::optional<LiveMixState>& mix) -> std::optional<RoomLiveMix> {
    // Unsigned subtraction survives wrap-around: with 5 known, 4 gives 0xFFFFFFFF and is older;
    // with 0xFFFFFFFF known, 1 gives 2 and is newer. An equal version passes. Returning here
    // leaves the pending change and its count untouched.
    if (mix.has_value() && v - mix->version >= 0x7FFFFFFFu && now - mix->stamp < OLDER_MIX_GRACE) return std::nullopt;
    RoomLiveMix out;
    out.state = LiveMixState{now, v, master_db, reverb, std::move(faders)};
    push.pending_mix.with([&](PendingLiveMix& p) {
      if (!p.change.has_value()) return;
      if (shown(*p.change, master_db, reverb, out.state.faders)) {
        p.change.reset();
      } else if (p.resends < MAX_RESENDS) {
        ++p.resends;
        apply_mix_change_to(out.state, *p.change);
        out.resend = p.change;
      } else {
        // After five re-sends, the next state that still differs drops the change, and the room's
        // values stand.
        p.change.reset();
      }
    });
    send_to_running(push, out.state);
    mix = out.state;
    return out;
  });
}

}  // namespace tova
