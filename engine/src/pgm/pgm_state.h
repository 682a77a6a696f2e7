#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/link.h"
#include "core/src/rt/try_mutex.h"

namespace tova {

// A song ready to play: interleaved 16-bit samples at 48 kHz.
struct PgmSong {
  std::vector<std::int16_t> samples;
  std::uint16_t channels = 1;  // 1 or 2
  float level = 1.0f;          // linear gain
  std::uint64_t frames() const noexcept { return channels == 0 ? 0 : samples.size() / channels; }
};

// The shared backing track, as far as the output callback plays and sends it.
// The backing-track side (loading, room messages, seeking, keying the link)
// fills it; the output callback only try-locks the player part for one call.
//
// Still to come with the backing-track side: the song number and the request
// slot, and the child link's join state around `link`.
struct PgmState {
  // The song being prepared and the one waiting to be played: written by the
  // "pgm-load" thread and the commands, under `load_mutex`.
  struct LoadSlot {
    std::optional<PgmSong> queued;  // waiting to be played
    std::optional<std::string> loading;  // title of the file being loaded now
    std::optional<std::string> error;    // the last load failure, for the page
    // Raised by every load request and by clear_pgm: a load result enters the
    // slot only while the generation it started under is still current.
    std::uint64_t generation = 0;
  };
  std::mutex load_mutex;
  LoadSlot load;

  struct Player {
    std::optional<PgmSong> song;
    // The backing track's own non-blocking UDP socket; -1 none (nothing plays).
    int socket = -1;
    // The id under which the room hears the track; its mix word is the fader.
    std::optional<std::uint16_t> source;
  };

  // Playing is wanted; cleared by the output callback at the song's end, unless
  // a seek moved the position meanwhile.
  std::atomic<bool> active{false};
  rt::TryMutex<Player> player;
  // Next frame of the song. The output callback advances it with a
  // compare-and-swap, so a seek stored meanwhile by another thread wins.
  std::atomic<std::uint64_t> position{0};
  // The number of the next block sent. Kept here, not in the output callback,
  // so it goes on across reopenings of the audio: a callback that started again
  // from 0 would have every listener drop the track as old frames until the
  // numbers caught up.
  std::atomic<std::uint32_t> frame_counter{0};
  // The backing track's link to the relay, keyed by the backing-track side.
  Link link;
};

// The metronome's click-track connection, beside the backing track's: the
// output callback sends the click blocks on it.
struct ClickConnection {
  // Its own non-blocking UDP socket; -1 none.
  std::atomic<int> socket{-1};
  // The clicks are sent only while this is 0 (the session holds them while the
  // link is being keyed or replaced).
  std::atomic<std::uint64_t> hold{0};
  std::atomic<std::uint32_t> frame_counter{0};
  Link link;
};

// [control-thread] Forgets the queued song and any load in progress or failed: a
// new connection, or the member's discard. The installed song and whether it
// plays are the player's, which another room stops by its own rule.
void clear_pgm(PgmState& pgm);

// [control-thread] Forgets the click-track connection's registration with the
// relay (its keys); the socket stays open for the next room.
void reset_pgm_link(ClickConnection& link);

}  // namespace tova
