#pragma once

// Loading a backing track: a file the member picked (or the shell fetched) is
// converted by ffmpeg into 16-bit 48 kHz WAV on a "pgm-load" thread, read into
// memory, levelled toward -30 LUFS and left in the load slot as the queued song.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/src/room_records.h"
#include "engine/src/pgm/pgm_state.h"
#include "engine/src/record/wav.h"

namespace tova {

// The largest file taken: whole in memory, with its converted clip beside it.
inline constexpr std::uint64_t MAX_PGM_FILE_BYTES = 419'430'400;  // 400 MiB

inline constexpr std::string_view PGM_UNREADABLE = "這個檔案讀不懂(試試 mp3、m4a、wav)";
inline constexpr std::string_view PGM_NO_CONVERTER = "找不到 ffmpeg(讀伴奏檔要用到它)";
inline constexpr std::string_view PGM_TEMP_FAILED = "暫存檔寫不進去";
inline constexpr std::string_view PGM_OUT_OF_MEMORY = "記憶體不夠,讀不了這個檔案";
// "檔案太大(最多 400 MB)"
[[nodiscard]] std::string pgm_too_large_error();

// [any-thread] "讀不到「{path}」:{system error}".
[[nodiscard]] std::string unreadable_file_error(std::string_view path, std::string_view system_error);
// [any-thread] The text unchanged when it holds something besides white space.
[[nodiscard]] std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);
// [any-thread] The path's last component (invalid UTF-8 replaced by U+FFFD);
// empty when it has none ("/", "a/..", "").
[[nodiscard]] std::string file_name_string(const std::filesystem::path& path);
// [any-thread] The first `limit` characters of `text` that are neither C0 nor C1
// controls nor DEL; the controls are dropped and do not count. Invalid UTF-8
// becomes U+FFFD.
[[nodiscard]] std::string strip_control_chars(std::string_view text, std::size_t limit);
// [any-thread] The song's title: `name` when non_empty_trimmed keeps it, else the
// path's file name; at most 80 characters, no controls.
[[nodiscard]] std::string pgm_title(const std::optional<std::string>& name, const std::filesystem::path& path);
// [any-thread] The extension the temporary input gets, so the converter can tell
// the format by it as well as by its content: the title's text after its last
// ".", ASCII letters and digits only, at most 5; "audio" when nothing is left.
[[nodiscard]] std::string pgm_temp_extension(std::string_view title);

// [any-thread] The playback gain of a 48 kHz clip: its integrated loudness by
// ITU-R BS.1770 (K-weighting, 400 ms blocks stepping by 100 ms, absolute gate at
// -70 LUFS, relative gate 10 LU below) brought toward -30 LUFS, at most +12 dB,
// a boost never lifting the peak above 0.891. 1.0 when no block passes a gate.
[[nodiscard]] float pgm_gain(const PcmClip& clip);
// [any-thread] The gain for a measured loudness (none: no block passed) and a
// peak (0..1 of full scale).
[[nodiscard]] float pgm_gain_for(std::optional<double> loudness, double peak);
// [any-thread] The integrated loudness of the clip in LUFS (a mono clip counts
// as both channels), none when no block passes the gates.
[[nodiscard]] std::optional<double> integrated_loudness(const PcmClip& clip);

// [any-thread] ffmpeg's answer to one conversion, and the time it got.
struct ConvertPhases {
  std::chrono::nanoseconds convert{0};
  std::chrono::nanoseconds parse{0};
};

// [any-thread] Converts the file's bytes into a song with gain 1.0 and source
// file: the bytes are written into a private folder (0700, made by mkdtemp under
// TMPDIR, else /tmp) and ffmpeg, started without a shell and with the null
// device as its standard streams, turns them into a WAV beside them; the folder
// is emptied and removed in every case. Only local files and the audio formats
// of the whitelist are read, so a playlist or a concat list named like an audio
// file cannot pull some other file into the track. ffmpeg is killed after the
// converter's time limit.
[[nodiscard]] tl::expected<PgmSong, std::string> decode_with_afconvert(const PgmConverter& converter,
                                                                       std::span<const std::uint8_t> bytes,
                                                                       const std::string& title,
                                                                       ConvertPhases* phases = nullptr);

// [any-thread] At most `limit` bytes of the file at `path`, opened non-blocking
// (a FIFO without a writer reads as empty rather than hanging); the error is the
// system's text, or the too-large text when the file holds more than `limit`.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> read_pgm_file(const std::filesystem::path& path,
                                                                                 std::uint64_t limit);

// One load in flight.
struct PgmLoadRequest {
  std::filesystem::path path;
  std::string title;
  PgmSource source = PgmSource::file;
  // The backing-track state, held by a shared reference to the engine that owns
  // it, so a load outliving the engine's stop writes into living memory.
  std::shared_ptr<PgmState> pgm;
  std::uint64_t generation = 0;
};

// [pgm-load thread] Reads, converts and measures the file; the song (or the
// failure, also logged as "伴奏讀不了:{}") enters the load slot only when no
// newer request or clear_pgm came meanwhile (else "伴奏準備好時已經取消或換了另一首:丟掉"
// is logged). Never throws: a failure by an exception (memory short) is the
// load's failure like any other.
void load_pgm_file(const PgmLoadRequest& request);

// [commands-thread] Starts a new load generation (the queued song dropped,
// `loading` = title, no error) and a detached "pgm-load" thread loading `path`.
// The error is the system's text when the thread cannot start (the slot then
// stays loading until the next request or clear_pgm).
[[nodiscard]] std::optional<std::string> spawn_pgm_load(std::shared_ptr<PgmState> pgm, std::string title,
                                                        PgmSource source, std::filesystem::path path);

}  // namespace tova
