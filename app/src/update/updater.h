#pragma once

// The self-updater behind the page's update notice: check, download (into
// memory, verified), install (verified again, unpacked, switched) and restart.
// Three shell commands wrap it: app_update_check, app_update_download and
// app_update_install (add_update_commands).
//
// Everything it needs from the program is injected (the settings, how to fetch,
// where the program runs, how to stop the engine and ask for the exit), so tests
// drive it without a window.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/update/layout.h"
#include "app/src/update/manifest.h"
#include "core/src/error.h"

namespace tova::app {
class CommandTable;
struct AppContext;
}  // namespace tova::app

namespace tova::app::update {

// The archive is held whole in memory between download and install. The
// program's archive is tens of megabytes; a manifest naming an endless body must
// not take the machine's memory with it.
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{512} << 20;

// What a download has received so far.
struct FetchProgress {
  std::uint64_t done = 0;                // bytes of the body so far
  std::optional<std::uint64_t> total;    // the body's length, when the reply told it
  bool operator==(const FetchProgress&) const = default;
  // The payload of the page event "update-progress": {"done":…,"total":…|null}.
  [[nodiscard]] std::string json() const;
};

// [shell-async thread, inside the transfer] Takes each figure, in order.
using ProgressSink = std::function<void(const FetchProgress&)>;

// Fetches `url` whole into memory, refusing a body above `max_bytes`, telling
// `progress` (when set) of every piece that arrives. The error is the member's
// text of what failed (the request, the status, the transfer). Must fetch over
// https only, following redirects only to https.
// [shell-async thread] Blocks until done.
using Fetch =
    std::function<Result<std::string>(const std::string& url, std::size_t max_bytes, const ProgressSink& progress)>;

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// Passes a download's figures on at most four times a second (the first at
// once), and the last one at the end: the page draws a bar from them and
// gives up on a download only after a minute without one, so a transfer
// delivering thousands of pieces a second must not flood it, and a slow one
// must still be heard from.
class ProgressPacer {
 public:
  static constexpr std::chrono::milliseconds kGap{250};

  // `out` may be empty (nothing is passed on).
  ProgressPacer(ProgressSink out, ProgressClock now);

  // [the transfer's thread]
  void update(const FetchProgress& progress);
  // [the transfer's thread] At the transfer's end, whatever its outcome: the
  // latest figure unless it was the last passed on.
  void finish();

 private:
  ProgressSink out_;
  ProgressClock now_;
  std::optional<FetchProgress> latest_;
  std::optional<FetchProgress> passed_;
  std::chrono::steady_clock::time_point passed_at_{};
};

struct UpdaterSettings {
  std::string endpoint;     // the manifest's https address; empty: no updater
  std::string public_key;   // base64 of the minisign public-key file
  std::string running_version;
  std::size_t max_archive_bytes = kMaxArchiveBytes;  // a test's smaller cap
};

struct UpdaterHooks {
  Fetch fetch;
  LayoutProbe probe = LayoutProbe::running();
  std::function<void()> stop_engine;        // the engine leaves its room and is freed
  std::function<void(int)> request_exit;    // the run loop's exit path
  // The archive's download as it arrives, paced by ProgressPacer (the shell's
  // "update-progress" event). Optional.
  ProgressSink progress;
  ProgressClock now = [] { return std::chrono::steady_clock::now(); };
};

// A found update: the manifest's offer.
using Found = Offer;

// A downloaded update: the offer and its archive, verified.
struct Downloaded {
  Offer offer;
  std::string archive;
};

// The update state between the steps. Each slot has its own mutex, held only to
// take or store its content, never across a transfer or an installation.
class Pending {
 public:
  // [any-thread]
  void set_found(std::optional<Found> found);
  [[nodiscard]] std::optional<Found> take_found();
  void set_downloaded(Downloaded downloaded);
  [[nodiscard]] std::optional<Downloaded> take_downloaded();

 private:
  std::mutex found_mutex_;
  std::optional<Found> found_;
  std::mutex downloaded_mutex_;
  std::optional<Downloaded> downloaded_;
};

// The text when this program cannot update itself (a build tree, a Debian
// package, no updater settings).
inline constexpr std::string_view kNotUpdatable = "這份 Tova Lune 不能自己更新";

class Updater {
 public:
  Updater(UpdaterSettings settings, UpdaterHooks hooks);

  // [any-thread] True when the build has updater settings whose key reads and
  // the program runs from a per-user layout it may rewrite.
  [[nodiscard]] bool available() const;

  // [shell-async thread] The manifest's offer above the running version, none,
  // or the error text: the build error itself ("這份 Tova Lune 不能自己更新",
  // a key that does not read) or "查不到新版:{}".
  [[nodiscard]] Result<std::optional<Found>> check_for_update() const;

  // [shell-async thread] The commands' answers: a JSON value (the version as a
  // string, or null) or an error text. install() does not return when it
  // succeeds in the program; here it answers null after asking for the exit.
  [[nodiscard]] Result<std::string> check();
  [[nodiscard]] Result<std::string> download();
  [[nodiscard]] Result<std::string> install();

  [[nodiscard]] Pending& pending() { return pending_; }

 private:
  struct Built {
    PublicKey key;
    SemVer running;
    Layout layout;
  };
  // The updater of this build, or why there is none.
  [[nodiscard]] Result<Built> build() const;

  UpdaterSettings settings_;
  UpdaterHooks hooks_;
  Pending pending_;
};

struct FetchOptions {
  std::string ca_file;  // trusted roots (PEM); empty: the system's
  // The client's stall rule: a download over a slow line takes as long as it
  // needs, a silent peer is given up on. A test's are short.
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds stall_timeout{30'000};
};

// [any-thread] The fetch over the HTTP client's streamed download: https only,
// redirects followed only to https, the body bounded while it arrives, the
// stall rule in place of a whole-transfer limit. Each call runs its own
// client to the end on the calling thread.
[[nodiscard]] Fetch https_fetch(FetchOptions options = {});

}  // namespace tova::app::update
