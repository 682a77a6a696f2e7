/*
 * Turns playlist text into a list of entries, decides where a pass over them begins, and builds or
 * refuses the address of a segment. parse_playlist is all or nothing: a malformed value in a tag
 * it reads, or a URI without a duration, rejects the whole text. choose_entries then either
 * continues right after the last handled sequence or starts a fixed distance behind the newest
 * entry. segment_url keeps addresses beneath the listen base, and uri_refusal tells why it refused
 * one. No state is held between calls.
 */
#include "engine/src/listen/playlist.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/src/text/utf8.h"

namespace tova {

namespace {

constexpr std::string_view kTargetTag = "#EXT-X-TARGETDURATION:";
constexpr std::string_view kSequenceTag = "#EXT-X-MEDIA-SEQUENCE:";
constexpr std::string_view kMapTag = "#EXT-X-MAP:";
constexpr std::string_view kDiscontinuityTag = "#EXT-X-DISCONTINUITY";
constexpr std::string_view kInfTag = "#EXTINF:";
constexpr std::string_view kUriMarker = "URI=\"";

// A whole decimal floating-point text: an optional sign ("+" too), digits with an
// optional point and exponent, or "inf", "infinity", "nan" in any case.
std::optional<double> read_double(std::string_view s) {
  // std::from_chars accepts no leading plus, so it is dropped, but not before another sign: "+6"
  // reads as 6 while "+-6" stays invalid.
  if (s.size() >= 2 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Decimal digits only, an optional leading "+", no overflow.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The URI of a map line: after the first marker, up to the next quote, never past
// a second marker; to the end of the line when no quote follows.
std::optional<std::string_view> map_uri(std::string_view rest) {
  const std::size_t at = rest.find(kUriMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = rest.substr(at + kUriMarker.size());
  value = value.substr(0, value.find(kUriMarker));
  return value.substr(0, value.find('"'));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

double counted_seconds(double seconds) noexcept { return std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0; }

std::uint64_t seconds_to_frames(double seconds) noexcept {
  constexpr double kMaxFrames = 9007199254740992.0;  // 2^53: exact in a double
  const double frames = counted_seconds(seconds) * 48000.0;
  // The cap comes before the cast, because converting a double beyond the integer's range is
  // undefined. Fractions of a frame are cut off: 0.00003 s is 1.44 frames and gives 1.
  return static_cast<std::uint64_t>(std::min(frames, kMaxFrames));
}

std::optional<MediaPlaylist> parse_playlist(std::string_view text) {
  MediaPlaylist out;
  std::uint64_t media_sequence = 0;
  // Entries share one string until the next map tag replaces the pointer; entries listed before
  // any map tag hold null.
  std::shared_ptr<const std::string> map;
  // A flag beside the value rather than an optional: GCC 12 takes the optional's
  // value for possibly uninitialised here.
  double pending_duration = 0.0;
  bool has_duration = false;
  bool pending_discontinuity = false;
  bool first = true;

  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t lf = text.find('\n', from);
    std::string_view line = text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
    from = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);

    if (first) {
      if (line != "#EXTM3U") return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if (starts_with(line, kTargetTag)) {
      const std::optional<double> v = read_double(line.substr(kTargetTag.size()));
      if (!v) return std::nullopt;
      out.target_duration = *v;
    } else if (starts_with(line, kSequenceTag)) {
      const std::optional<std::uint64_t> v = read_u64(line.substr(kSequenceTag.size()));
      if (!v) return std::nullopt;
      // The number of the first entry: with 100 here, three URIs become 100, 101 and 102.
      media_sequence = *v;
    } else if (starts_with(line, kMapTag)) {
      const std::optional<std::string_view> uri = map_uri(line.substr(kMapTag.size()));
      if (!uri) return std::nullopt;
      map = std::make_shared<const std::string>(*uri);
    } else if (line == kDiscontinuityTag) {
      pending_discontinuity = true;
    } else if (starts_with(line, kInfTag)) {
      std::string_view rest = line.substr(kInfTag.size());
      rest = trim_white_space(rest.substr(0, rest.find(',')));
      const std::optional<double> v = read_double(rest);
      if (!v) return std::nullopt;
      pending_duration = *v;
      has_duration = true;
    } else if (line.front() == '#') {
      continue;
    } else {
      if (!has_duration) return std::nullopt;
      // Sequences wrap like the counter they come from; a window near 2^64 stays
      // ordered within itself, which is all the choice needs.
      out.entries.push_back(PlaylistEntry{std::string(line), map, media_sequence + out.entries.size(),
                                          pending_duration, pending_discontinuity});
      has_duration = false;
      pending_discontinuity = false;
    }
  }
  if (first) return std::nullopt;
  return out;
}

std::optional<EntryChoice> choose_entries(const MediaPlaylist& playlist, std::optional<std::uint64_t> position) {
  const std::vector<PlaylistEntry>& entries = playlist.entries;
  if (entries.empty()) return std::nullopt;
  const std::uint64_t newest = entries.back().sequence;
  const std::uint64_t oldest = entries.front().sequence;
  if (position.has_value()) {
    const std::uint64_t p = *position;
    // Nothing new yet. Being up to 3 ahead is taken as a list that lags: with newest 10, positions
    // 10 to 13 wait, while 14 falls through and starts over near the live end.
    if (p >= newest && p - newest <= 3) return std::nullopt;
    // The next entry is still listed. With oldest 10, position 9 continues at entry 10, but
    // position 8 has lost entry 9 and starts over near the live end.
    if (p < newest && p + 1 >= oldest) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].sequence == p + 1) return EntryChoice{i, 0};
      }
    }
  }
  double sum = 0.0;
  std::size_t first = entries.size();
  // Walks back from the newest entry until enough is collected. With 6 s wanted and 4 s segments,
  // two are taken, the sum is 8, and the first 2 s, 96000 frames, are skipped. A shorter playlist
  // starts at its first entry with nothing skipped.
  while (first > 0) {
    --first;
    sum += counted_seconds(entries[first].duration);
    if (sum >= kListenBehindSeconds) break;
  }
  return EntryChoice{first, seconds_to_frames(std::max(sum - kListenBehindSeconds, 0.0))};
}

std::optional<std::string> segment_url(std::string_view segment_base, std::string_view uri) {
  if (uri.find("..") != std::string_view::npos) return std::nullopt;
  if (uri.find("://") != std::string_view::npos) {
    // The slash after the base must match too, or a base ending in "live/a" would also accept
    // "live/ab/1"; the size test comes first to keep that index in range.
    if (uri.size() > segment_base.size() && starts_with(uri, segment_base) && uri[segment_base.size()] == '/') {
      return std::string(uri);
    }
    return std::nullopt;
  }
  if (!uri.empty() && uri.front() == '/') return std::nullopt;
  std::string url;
  url.reserve(segment_base.size() + 1 + uri.size());
  url.append(segment_base).append("/").append(uri);
  return url;
}

// Repeats the tests of segment_url in the same order but without the base, so the answer holds
// only for a URI that was refused there: an accepted absolute one would come out as elsewhere.
UriRefusal uri_refusal(std::string_view uri) noexcept {
  if (uri.find("..") != std::string_view::npos) return UriRefusal::parent;
  if (uri.find("://") != std::string_view::npos) return UriRefusal::elsewhere;
  return UriRefusal::rooted;
}

}  // namespace tova
