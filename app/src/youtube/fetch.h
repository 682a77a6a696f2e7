#pragma once

// Turning a YouTube address into a local audio file: the address check, the
// private temporary folder and the yt-dlp run with its output protocol. The
// file goes on to the engine's backing-track loader ("pgm.load_file"); nothing
// here converts audio.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/youtube/tools.h"
#include "core/src/error.h"

namespace tova::app {

struct YoutubeFetchResult {
  std::string path;   // absolute path of the downloaded audio file
  std::string title;  // the video's title
  [[nodiscard]] std::string json() const;  // {"path":…,"title":…}
};

inline constexpr std::string_view kNotYoutube = "這不是 YouTube 影片的網址";
inline constexpr std::string_view kToolsMissing = "YouTube 小工具還沒裝好";
inline constexpr std::string_view kNetworkFailed = "連不上 YouTube,檢查網路再試一次";
inline constexpr std::uint64_t kDurationLimitSeconds = 900;

// [any-thread] The video's watch address for a pasted one: the short-link host,
// the main domain and its www, m and music sub-domains; watch?v=, shorts/ and
// live/ paths; an id of 11 letters, digits, "-" or "_". None when it is not one.
[[nodiscard]] std::optional<std::string> normalise_youtube_url(std::string_view text);

// The fetch's temporary folder: one private folder (mode 0700, made by mkdtemp)
// per holder, "tovalune-youtube-{pid}-XXXXXX" under the parent, made at the first
// fetch. A guessable name in the shared temporary folder would let another user
// plant or swap the file that goes to the loader. Each fetch empties only its
// "video" work folder in it.
//
// The name alone is not kept as ours: a cleaner of the temporary folder may
// remove it, and another account may then make a folder of that name. So each
// use first checks that the path is still a private folder of ours (lstat: a
// directory, not a link, our uid, mode 0700), and makes a new one with mkdtemp
// when it is not; what stands at the old name is left alone.
class YoutubeTempDir {
 public:
  // `parent` empty: TMPDIR when set and absolute, else the system's.
  explicit YoutubeTempDir(std::filesystem::path parent = {}) : parent_(std::move(parent)) {}

  // [any-thread] The folder, made now when it is not yet or is no longer ours.
  [[nodiscard]] Result<std::filesystem::path> get();
  // [any-thread] The folder if it was made (as last made: not checked).
  [[nodiscard]] std::optional<std::filesystem::path> made() const;
  // [any-thread] Removes the folder with its content when it is still ours,
  // errors ignored; a later get() makes a new one.
  void remove();

 private:
  std::filesystem::path parent_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> dir_;
};

// [any-thread] The process's temporary folder, removed by the shell's final exit.
[[nodiscard]] YoutubeTempDir& youtube_temp_dir();

// [any-thread, blocking] All of `fd` until its end as text; empty when the bytes
// are not UTF-8. A read error ends the reading and keeps what was read; a byte on
// `stop_fd` (when >= 0) ends it too. Closes `fd`.
[[nodiscard]] std::string read_pipe_to_string(int fd, int stop_fd = -1);

// [blocking] Runs the tools folder's yt-dlp on `video_url` (a normalised
// address) in `temp`'s work folder, reporting progress with the stage "video".
[[nodiscard]] Result<YoutubeFetchResult> run_yt_dlp(const YoutubeContext& context, YoutubeTempDir& temp,
                                                    const std::string& video_url);

// [shell-async, blocking] The command: checks the address, takes the busy flag
// and runs yt-dlp. Fails with the message the page shows.
[[nodiscard]] Result<YoutubeFetchResult> youtube_fetch(const YoutubeContext& context, YoutubeTempDir& temp,
                                                       std::string_view url);

}  // namespace tova::app
