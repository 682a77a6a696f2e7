#pragma once

// The listener's reading of an HLS media playlist, the choice of the segments to
// play from it, and the check that turns a segment's URI into a URL. Pure
// functions of their arguments: no I/O, no clock, any thread.
//
// The grammar, line by line (each line trimmed of Unicode White_Space, a CR before
// the LF dropped with it):
//
//   #EXTM3U                       first line, exactly
//   #EXT-X-TARGETDURATION:<f64>   the target duration (4.0 when absent)
//   #EXT-X-MEDIA-SEQUENCE:<u64>   the first entry's sequence ("+" allowed)
//   #EXT-X-MAP:...URI="<text>"... the init segment of the entries after it
//   #EXT-X-DISCONTINUITY          flags the next entry
//   #EXTINF:<f64>[,title]         the next entry's duration
//   #<anything else>              ignored
//   <uri>                         an entry; needs an #EXTINF before it
//
// Numbers are read with std::from_chars: the engine runs under the user's
// locale, where strtod may take a decimal comma.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tova {

// One media segment of a playlist.
struct PlaylistEntry {
  std::string uri;  // as written
  // The init segment's URI in force for this entry. Shared by every entry under
  // one map line: a long map line copied into each of thousands of entries would
  // multiply a body within the size cap many times over.
  std::shared_ptr<const std::string> map;
  std::uint64_t sequence = 0;
  double duration = 0.0;  // seconds, as written (may be negative or not finite)
  bool discontinuity = false;
};

struct MediaPlaylist {
  std::vector<PlaylistEntry> entries;  // in playlist order
  double target_duration = 4.0;        // seconds, as written (may be NaN)
};

// [any-thread] The playlist in `text` (already valid UTF-8), or none when it is
// unreadable.
[[nodiscard]] std::optional<MediaPlaylist> parse_playlist(std::string_view text);

// Where playback of a playlist starts.
struct EntryChoice {
  std::size_t first = 0;   // index of the first entry to play
  std::uint64_t skip = 0;  // stereo frames dropped at the start of the first decoded segment
  bool operator==(const EntryChoice&) const = default;
};

// Listening starts this far behind the end of the newest segment: enough to ride
// out a late segment or two without starving the ring.
inline constexpr double kListenBehindSeconds = 6.0;

// [any-thread] The entries to play after `position` (the last segment handled),
// or none when there is nothing new. A position inside the window continues
// after it; no position, one that fell out of the window, or one 4 or more ahead
// of the newest (a stream that started over) starts 6 s behind the newest end.
[[nodiscard]] std::optional<EntryChoice> choose_entries(const MediaPlaylist& playlist,
                                                        std::optional<std::uint64_t> position);

// [any-thread] A duration as it counts in sums and frame counts: not finite or
// negative gives 0.
[[nodiscard]] double counted_seconds(double seconds) noexcept;

// [any-thread] `seconds` at 48 kHz as whole frames (fraction dropped), clamped so
// that the conversion is defined: NaN and negatives give 0, and nothing exceeds
// 2^53 frames.
[[nodiscard]] std::uint64_t seconds_to_frames(double seconds) noexcept;

// [any-thread] The URL of the segment `uri` under `segment_base` ("{base}/{uri}"
// for a relative one; an absolute one only when it lies under the base), or none
// when the URI is refused: it contains "..", is absolute elsewhere, or starts
// with "/".
[[nodiscard]] std::optional<std::string> segment_url(std::string_view segment_base, std::string_view uri);

// Why segment_url refused a URI, in the order it checks.
enum class UriRefusal { parent, elsewhere, rooted };
// [any-thread] The reason for a URI that segment_url refused.
[[nodiscard]] UriRefusal uri_refusal(std::string_view uri) noexcept;

}  // namespace tova
