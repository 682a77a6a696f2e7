#pragma once

// The member's own backing-track player (install, play, pause, seek, unload),
// the taking over of the room's track and the requests about another member's.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/src/rt/clock.h"
#include "engine/src/pgm/pgm_state.h"

namespace tova {

struct EngineContext;

// [commands-thread, control-thread] Installs `song` in the player, or removes the
// installed one when none is given: playing stops, the song number goes up, the
// position and the acknowledged request go back to 0. The first song opens the
// track's socket (dual-stack where the machine has IPv6, for whichever relay is
// current) with a close-on-exec duplicate for the output callback; it stays open
// afterwards. The error is the system's text (the player unchanged); removing
// never fails. The old song is freed here, off the audio thread.
[[nodiscard]] std::optional<std::string> open_pgm_socket(PgmState& pgm, std::optional<PgmSong> song);

// [commands-thread] Plays the member's song to the room from its position (from
// the start when at its end), installing the queued song first when `take` is
// set. Playing starts the take-over: the start instant is noted, the note of who
// took the track last is cleared, `take_pgm` and the state go to the room. Errors:
// "還沒連上伺服器" before the relay's room state, "沒有待播放的歌", or the socket's.
[[nodiscard]] std::optional<std::string> play_queued_pgm(EngineContext& ctx, bool take,
                                                         const Clock& clock = system_clock());

// [commands-thread] A seek or play request about the room's shared track of
// `owner`'s song `song_id`. True: the track is the member's own current song and a
// seek was applied here; false: the request waits in the request slot for the
// next announcement. The error is the member's text.
[[nodiscard]] tl::expected<bool, std::string> control_shared_pgm(EngineContext& ctx, std::uint16_t owner,
                                                                 std::uint32_t song_id, std::optional<double> seek,
                                                                 std::optional<bool> play);

// [commands-thread] The local player's position at `seconds` (rounded down,
// within the song; not finite: unchanged).
void seek_local_pgm(PgmState& pgm, double seconds);

}  // namespace tova
