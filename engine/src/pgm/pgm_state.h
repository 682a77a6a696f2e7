#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/control.h"
#include "core/src/link.h"
#include "core/src/room_records.h"
#include "core/src/rt/try_mutex.h"
#include "engine/src/context/guarded.h"
#include "engine/src/pgm/child_link.h"
#include "engine/src/session/relay_socket.h"

namespace tova {

// Frames per second of every backing track: songs are converted to it, and
// positions and lengths count frames at it.
inline constexpr double PGM_RATE = 48000.0;

// [any-thread] The frame `seconds` into a song of `length` frames: rounded down,
// negative counts as 0, anything past the end (or NaN) is the end.
[[nodiscard]] std::uint64_t pgm_frames_at(double seconds, std::uint64_t length) noexcept;

// A song ready to play: interleaved 16-bit samples at 48 kHz.
struct PgmSong {
  std::vector<std::int16_t> samples;
  std::uint16_t channels = 1;  // 1 or 2
  float level = 1.0f;          // linear gain
  std::uint64_t frames() const noexcept { return channels == 0 ? 0 : samples.size() / channels; }
  // What the room and the page call it; the room is told at most 80 characters.
  std::string title;
  PgmSource source = PgmSource::file;
};

// The installed song as the page shows it, kept beside the player rather than
// in it: only the output callback takes the player's lock (apart from installing
// or removing a song), so a reader never makes it skip a block.
struct PgmTitle {
  std::string title;
  PgmSource source = PgmSource::file;
  bool operator==(const PgmTitle&) const = default;
};

// The program that converts backing tracks, and how long one conversion may take
// before it is killed (a crafted file can keep a converter busy for ever). The
// prober tells the channels of a file first, so that a file of many channels is
// converted as its first two only.
struct PgmConverter {
  std::filesystem::path program = "/usr/bin/ffmpeg";
  std::chrono::milliseconds limit{120'000};
  std::filesystem::path prober = "/usr/bin/ffprobe";
};

// The shared backing track, as far as the output callback plays and sends it.
// The backing-track side (loading, room messages, seeking, keying the link)
// fills it; the output callback only try-locks the player part for one call.
//
// A request about another member's backing track, kept until the room
// acknowledges it.
struct PgmRequest {
  bool has_seek = false;
  double seconds = 0;
  std::uint32_t song_id = 0;
  std::uint32_t request = 0;
  std::uint16_t owner = 0;
  std::optional<bool> play;
  bool operator==(const PgmRequest&) const = default;
};

// The requests to and from the room. Valid for one connection: an operation that
// sees another connection number first resets it (seek_ack 0, nothing pending).
struct PgmRequestSlot {
  std::optional<PgmRequest> pending;
  std::uint64_t connection = 0;
  std::uint32_t update_seq = 0;  // of the last pgm_update sent
  std::uint32_t seek_ack = 0;    // the last request of another member applied here
  std::uint32_t counter = 0;     // source of request numbers
};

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

  // Only the output callback takes it, with a try-lock, apart from installing
  // or removing a song (open_pgm_socket): any other hold would cost the room a
  // block of the track. Everything others read lives outside it.
  struct Player {
    std::optional<PgmSong> song;
    // The output callback's duplicate of the backing track's socket; -1 none
    // (nothing plays). Owned by `sockets`.
    int socket = -1;
  };

  // Title and source of the installed song, none without one: written with
  // every install or removal of the player's song.
  Guarded<std::optional<PgmTitle>> installed;
  // The installed song's length in frames at 48 kHz (0 for none), stored in
  // one write with every install or removal.
  std::atomic<std::uint64_t> length{0};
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
  // The backing track's link to the relay, keyed by its child join.
  Link link;
  ChildLink child{link, CHILD_KIND_MUSIC};
  // Raised whenever a song is installed or removed: the room tells songs apart
  // by it.
  std::atomic<std::uint32_t> song_id{0};
  // Taken after the player lock when both are held.
  std::mutex request_mutex;
  PgmRequestSlot requests;

  // Held across a whole install or removal, and by the readers that need the
  // song, its number and its length to agree (announcements, applied requests).
  // Taken before the player lock; never with the load-slot lock.
  std::mutex install_mutex;
  // The backing track's socket (the pump's) and the output callback's close-on-
  // exec duplicate of it: opened with the first installed song, closed with the
  // engine. The pump reads `socket` under this lock, never the player's.
  struct Sockets {
    UdpSocket socket;
    UdpSocket duplicate;
  };
  Guarded<Sockets> sockets;
  // [any-thread] The pump's socket, -1 before the first song.
  int pump_socket() { return sockets.with([](const Sockets& s) { return s.socket.fd(); }); }
  // The converter of the loader; tests point it elsewhere.
  Guarded<PgmConverter> converter;
};

// [session-thread] The room's backing-track sync reached this connection: a
// pending request is dropped when the room has no shared track, when `ack`
// acknowledges it, or when the shared track is another song or owner.
void pgm_sync_ack(PgmState& pgm, std::uint64_t connection, std::optional<std::uint32_t> ack,
                  const std::optional<SharedPgm>& shared);

// [session-thread] Carries out another member's request on the member's own song
// when it names that song and is newer than the last one applied; true when
// applied (the room is then told at once).
bool apply_seek_request(PgmState& pgm, std::uint64_t connection, const PgmSeek& seek);

// [any-thread] The pgm_update that announces the member's own backing track
// (member `you`) on connection `connection`; every call takes the next sequence
// number.
[[nodiscard]] Control pgm_state_message(PgmState& pgm, std::uint16_t you, std::uint64_t connection);

// [any-thread] The request still waiting for the room's acknowledgement, as the
// seek_pgm that is sent again with every announcement; none on another connection
// (which resets the slot).
[[nodiscard]] std::optional<Control> pending_seek_message(PgmState& pgm, std::uint64_t connection);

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
  ChildLink child{link, CHILD_KIND_CLICK};

  ClickConnection() = default;
  ClickConnection(const ClickConnection&) = delete;
  ClickConnection& operator=(const ClickConnection&) = delete;
  // Closes the socket: made once per engine, it lives as long as the context.
  ~ClickConnection();
};

// [control-thread] Forgets the queued song and any load in progress or failed: a
// new connection, or the member's discard. The installed song and whether it
// plays are the player's, which another room stops by its own rule.
void clear_pgm(PgmState& pgm);

// [control-thread] Forgets the click-track connection's registration with the
// relay (keys, pending join, acknowledgement); the socket stays open for the
// next room.
void reset_pgm_link(ClickConnection& link);

}  // namespace tova
