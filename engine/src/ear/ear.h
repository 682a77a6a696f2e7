#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/room_records.h"
#include "core/src/rt/try_mutex.h"
#include "engine/src/live/live_bus.h"
#include "engine/src/own_track/own_track.h"

namespace tova {

// The monitor mix: lets the member hear (or only meter) the room's live mix as the
// broadcast makes it, rendered locally from the same sources, or hear the
// broadcast itself as the listen server delivers it.
//
// Lives in the engine context. The command thread switches it and feeds it mix
// changes; the session thread keeps the own entry, the own source's delay and the
// listen-server flag; the input callback writes the own track; the output
// callback renders it once per block.
//
// Locks: A (own entry), B (last full mix and the control threads' copy of the mix
// state) and C (live bus and monitor tracks) are separate; control threads take
// them blocking, the output callback only try-locks C. Control threads build
// everything that allocates (delay lines, merged mix states) before taking C and
// only swap it in under C, so C is held for moments; a block that still finds C
// busy replays the last monitor block (MonitorRepeat). Those stretches under C
// are marked real-time (RealtimeScope), so the test guard fails any that
// allocates or frees, as it would a callback. The own track sits outside
// C so the input callback never waits for the monitor.
class Ear {
 public:
  static constexpr std::size_t kTracks = 13;
  static constexpr std::size_t kTrackSamples = 8192;  // 4096 stereo frames per track
  static constexpr std::size_t kMaxFrames = kTrackSamples / 2;

  // Whether the member's own track is in the live mix.
  enum class OwnInMix : std::uint16_t { no = 0, yes = 1, unknown = 2 };
  struct OwnEntry {
    OwnInMix in_mix = OwnInMix::unknown;
    std::uint16_t source_id = 0;
    std::uint64_t delay_frames = 0;  // lines the own track up with the other members
  };

  // What the bus needs to know of a monitor track.
  struct TrackInfo {
    std::uint16_t id = 0;
    std::uint8_t metronome = 0;  // muted unless the live mix unmutes it
    std::uint8_t dry = 0;        // added after the reverb
  };

  // Lock C's contents. Allocated and zeroed with the Ear.
  struct Monitor {
    Monitor();
    LiveBus bus;
    std::vector<float> tracks;  // kTracks x kTrackSamples, track k at k x kTrackSamples, interleaved
    std::vector<float> out;     // kTrackSamples, interleaved stereo
    std::array<TrackInfo, kTracks> info{};
    std::array<MixSource, kTracks> sources{};
  };

  // The output callback's hold on the monitor for one call: opened (own track
  // first) at the start, fed with the room's sources, mixed and released at the end.
  class Render {
   public:
    Render(Render&&) noexcept = default;
    Render(const Render&) = delete;
    Render& operator=(const Render&) = delete;
    Render& operator=(Render&&) = delete;

    // [audio-thread] Adds a track of pairs (left[i], right[i]); false (nothing
    // added) once 13 tracks are there.
    bool add(TrackInfo info, std::span<const float> left, std::span<const float> right) noexcept;
    // [audio-thread] Adds a mono source as pairs (c[i], c[i]).
    bool add_mono(TrackInfo info, std::span<const float> c) noexcept { return add(info, c, c); }

    // [audio-thread] Mixes the tracks through the live bus; returns the peak of
    // the monitor output (for `live_peak`).
    float mix() noexcept;
    // The mixed block, 2m interleaved samples (valid after mix()).
    std::span<const float> output() const noexcept;

    // [audio-thread] Lets the monitor go before the handle ends (it ends with
    // the handle otherwise); nothing may be called afterwards.
    void release() noexcept { guard_.reset(); }

    std::size_t frames() const noexcept { return frames_; }
    std::size_t tracks() const noexcept { return tracks_; }
    // Switches as they were when the monitor was opened.
    bool live() const noexcept { return live_; }
    bool listen_server() const noexcept { return listen_server_; }

    // Made only by Ear::open.
    class Key {
      friend class Ear;
      Key() = default;
    };
    Render(Key, rt::TryMutex<Monitor>::Guard guard, std::size_t frames, bool live, bool listen_server) noexcept
        : guard_(std::move(guard)), frames_(frames), live_(live), listen_server_(listen_server) {}

   private:
    friend class Ear;
    std::optional<rt::TryMutex<Monitor>::Guard> guard_;
    std::size_t frames_;
    std::size_t tracks_ = 0;
    bool live_;
    bool listen_server_;
  };

  // [control-thread] Allocates the monitor's bus, tracks and output.
  Ear();

  // [audio-thread, output] When the live or the meter switch is on and lock C is
  // free: opens the monitor for m frames (at most 4096) and reads the own track
  // into track 0. The caller checks `in_room` and the session's audience view.
  std::optional<Render> open(std::size_t m) noexcept;

  // [control-thread] After a room connection is made and when the member leaves:
  // switches off, no own track id, a fresh bus (the old one is released here),
  // no last full mix, own entry not yet known.
  void reset();

  // The room's full live mix as last applied to the monitor.
  struct FullMix {
    float master_db = 0.0f;
    std::uint8_t reverb = 0;
    std::vector<Fader> faders;
    bool operator==(const FullMix&) const = default;
  };

  // [control-thread] The `live.mix` command's validated change, after it went to
  // the room and the broadcast: merged into the monitor's mix state; the last
  // full mix is forgotten so the room's next full state is applied even when it
  // equals the previous one.
  void apply_mix_change(const LiveMixChange& change);
  // [control-thread] The room's full live mix: replaces the monitor's mix state
  // unless it equals the last one applied. True when applied.
  bool set_mix_state(std::uint8_t reverb, std::span<const Fader> faders, float master_db);

  // [control-thread] The `live.ear` command: cdn only together with live.
  void set_switches(bool live, bool meter, bool cdn) noexcept;
  // [control-thread] Set by the session while the member hears the room's
  // broadcast through the listen server.
  void set_listen_server(bool on) noexcept { listen_server_.store(on ? 1 : 0, std::memory_order_relaxed); }
  bool live() const noexcept { return live_.load(std::memory_order_relaxed) != 0; }
  bool meter() const noexcept { return meter_.load(std::memory_order_relaxed) != 0; }
  bool cdn() const noexcept { return cdn_.load(std::memory_order_relaxed) != 0; }
  bool listen_server() const noexcept { return listen_server_.load(std::memory_order_relaxed) != 0; }

  // [control-thread] Lock A.
  OwnEntry own_entry();
  void set_own_entry(OwnEntry entry);

  // How far the own track's delay may drift from the delay its line applies
  // before the line is rebuilt (5 ms): rebuilding restarts the line from silence,
  // an audible gap.
  static constexpr std::uint64_t kDelaySlack = 240;

  // [control-thread] The session's upkeep while the meter switch is on: stores
  // the own entry, files the own track under its source id, and rebuilds the own
  // source's delay line when the id changes or the delay is more than kDelaySlack
  // frames away from the one the line applies (so small steps cannot add up).
  // True when the line was rebuilt.
  bool update_own_entry(OwnEntry entry);

  // [control-thread] Runs f(LiveBus&) under lock C (waiting for it): the session's
  // delay changes, mix states.
  template <class F>
  decltype(auto) with_bus(F&& f) {
    auto guard = monitor_.lock();
    return f(guard->bus);
  }

  // The member's own sound for the monitor; the input callback writes it.
  OwnTrack& own_track() noexcept { return own_track_; }

 private:
  struct Own {
    OwnEntry entry;
    std::uint64_t line_frames = 0;  // what the own source's delay line applies
  };
  struct MixRecord {
    std::optional<FullMix> last_full;
    // The bus's mix state as the control threads last set it: changes are merged
    // here, outside lock C, and the result swapped into the bus.
    LiveMixChange state;
  };
  rt::TryMutex<Own> own_;              // lock A
  rt::TryMutex<MixRecord> mix_record_;  // lock B, never taken by a callback
  rt::TryMutex<Monitor> monitor_;      // lock C
  OwnTrack own_track_;
  std::atomic<std::uint8_t> live_{0};
  std::atomic<std::uint8_t> meter_{0};
  std::atomic<std::uint8_t> cdn_{0};
  std::atomic<std::uint8_t> listen_server_{0};
};

// The output callback's stand-in for a live monitor block it could not render
// because lock C was busy: the last block rendered is played again once, then
// faded out over the next block, then silence until the monitor renders again.
// Switching to the local mix instead would jump to other gains (a backing track
// at -20 dB in the live mix coming back at 0 dB) for a whole block.
class MonitorRepeat {
 public:
  // [control-thread] Allocates room for one block (Ear::kMaxFrames frames).
  MonitorRepeat();

  // [audio-thread, output] The block just rendered: 2m interleaved samples.
  void keep(std::span<const float> block) noexcept;
  // [audio-thread, output] Writes the stand-in over left and right (m each): the
  // kept block, repeated cyclically when m is longer.
  void play(std::span<float> left, std::span<float> right) noexcept;

 private:
  std::vector<float> last_;  // interleaved stereo
  std::size_t frames_ = 0;
  std::uint32_t repeats_ = 0;  // busy blocks since the last rendered one
};

}  // namespace tova
