#pragma once

// The two outside programs the YouTube fetch runs, downloaded on demand into the
// tools folder (the data folder's "youtube"): the yt-dlp downloader and the
// quickjs-ng runtime it is told to use. Downloaded code is run, so a tool counts
// only when its bytes hash to the digest built into the program; a build without
// the table has no YouTube at all rather than unchecked tools.
//
// Entry points take a YoutubeContext, so tests drive them against local servers
// and fixture tables without a window; the shell commands wrap them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/error.h"
#include "engine/src/http/http_client.h"

namespace tova::app {

// One row of the tool table.
struct YoutubeTool {
  std::string name;    // the file name inside the tools folder
  std::string url;     // the https address of the release asset
  std::string sha256;  // the file's SHA-256, 64 lower-case hexadecimal characters
  std::uint64_t size = 0;  // the file's size in bytes
  bool operator==(const YoutubeTool&) const = default;
};

// The answer of youtube_status.
struct YoutubeStatus {
  bool ready = false;
  std::uint64_t mb = 0;  // megabytes still to download, rounded up
  [[nodiscard]] std::string json() const;  // {"ready":…,"mb":…}
};

// The payload of the page event "youtube".
struct YoutubeProgress {
  std::string_view stage;  // "tool" or "video"
  std::uint64_t done = 0;  // bytes received so far
  std::uint64_t total = 0;  // bytes expected; 0 when unknown
  [[nodiscard]] std::string json() const;  // {"stage":…,"done":…,"total":…}
};

// [any-thread] Takes each progress report; called from the working thread, in order.
using ProgressSink = std::function<void(const YoutubeProgress&)>;

struct YoutubeContext {
  std::filesystem::path tools_dir;  // the data folder joined with "youtube"
  // The tool table, "qjs" then "yt-dlp"; none: this build has no table and
  // YouTube is off.
  std::optional<std::vector<YoutubeTool>> tools;
  // The download client's settings (a test's CA) and the download's stall rule
  // (its sink and size bound are set per tool).
  http::ClientConfig client;
  http::Download download;
  ProgressSink progress;
  // A yt-dlp run whose output pipes stay silent this long is killed: a hung tool
  // would otherwise hold the busy flag until the program restarts. A download
  // prints a line per chunk, so only real silence ends it.
  std::chrono::milliseconds silence_limit{120'000};
  // Where the fetch's private temporary folder is made; empty: TMPDIR, else the
  // system's.
  std::filesystem::path temp_parent;
};

// The answer when the build has no tool table.
inline constexpr std::string_view kYoutubeOff = "這個版本不能抓 YouTube";
inline constexpr std::string_view kYoutubeBusy = "正在下載,等一下再試";

// The one YouTube operation of the process: install or fetch. Taken by an atomic
// exchange at the start, so a second operation is refused at once instead of
// waiting; given back by the guard's destructor on every way out.
class YoutubeBusy {
 public:
  // [any-thread] The guard when the flag was free; none when another holds it.
  [[nodiscard]] static std::optional<YoutubeBusy> take();
  ~YoutubeBusy();
  YoutubeBusy(YoutubeBusy&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  YoutubeBusy& operator=(YoutubeBusy&&) = delete;
  YoutubeBusy(const YoutubeBusy&) = delete;

  // [any-thread] Whether an operation runs (for tests).
  [[nodiscard]] static bool held();

 private:
  YoutubeBusy() = default;
  bool held_ = true;
};

// [any-thread, blocking] True when `folder`/`tool.name` reads to its end and
// hashes to `tool.sha256`. Reads 8,192 bytes at a time; a missing file, a read
// error or another digest is false.
[[nodiscard]] bool tool_is_current(const std::filesystem::path& folder, const YoutubeTool& tool);

// [any-thread, blocking] The rows, in table order, that are not current.
[[nodiscard]] std::vector<YoutubeTool> tools_needing_download(const std::filesystem::path& folder,
                                                              const std::vector<YoutubeTool>& tools);

// [any-thread, blocking] How much is still to download. Never fails; without a
// table {"ready": false, "mb": 0}.
[[nodiscard]] YoutubeStatus youtube_status(const YoutubeContext& context);

// [shell-async, blocking] Downloads and verifies every tool that is not current,
// in table order, each into a part file renamed into place only once its digest
// matched. Runs its transfers on a private io_context of the calling thread.
// Fails with the message the page shows.
[[nodiscard]] Result<void> youtube_install(const YoutubeContext& context);

// [any-thread] The lower-case hexadecimal SHA-256 of `bytes` (tests, fixtures).
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tova::app
