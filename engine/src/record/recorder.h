#pragma once

// The recording as the rest of the engine starts, follows and stops it: the
// recorder's state, the member slots a changing roster is routed to, the track
// names, and the stop that finishes the files and reports the summary.
//
// Threads: "commands" (stop for the page), the session thread "control" (member
// slots on every new room view, automatic stops), "events" (the snapshot), the
// audio callbacks (only through the taps cell and the taps), the writer "record",
// and the engine's shutdown path.
//
// Lock order: the state lock first; under it the pending lock of RecordShared
// (member slots) or its failure lock (the snapshot). Stop lets go of the state
// lock before it takes the taps lock and joins the writer, so neither the audio
// callbacks nor the snapshot ever wait behind the join. The page's stop does not
// wait for the writer at all: "record-stop" joins it, so a hung disk holds no
// command.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/error.h"
#include "engine/src/context/guarded.h"
#include "engine/src/record/record_shared.h"
#include "engine/src/record/record_taps.h"
#include "engine/src/record/recording_summary.h"
#include "engine/src/record/track_writer.h"
#include "engine/src/session/room_view.h"
#include "engine/src/threads/engine_thread.h"

namespace tova {

struct EngineContext;

// The tracks the member chose for a recording (record.start's `tracks`): the
// five choices the settings keep, flat beside the member ids left out.
struct RecordPlan {
  std::vector<std::uint16_t> skip;  // members not recorded, also after reconnecting
  bool me = true;                   // slot 10
  bool members = true;              // slots 0-9
  bool pgm = true;                  // slot 11
  bool metronome = false;           // slot 12
  bool mix = true;                  // slot 13

  static constexpr std::string_view json_name = "RecordPlan";
  // Every choice defaults, so an array would read as the default plan, every
  // track but the metronome, where the page sent something else than a plan.
  static constexpr bool json_object_only = true;
  static auto json_fields() {
    using namespace json;
    return fields(field("skip", &RecordPlan::skip).default_init(),
                  field("me", &RecordPlan::me).default_to(true),
                  field("members", &RecordPlan::members).default_to(true),
                  field("pgm", &RecordPlan::pgm).default_to(true),
                  field("metronome", &RecordPlan::metronome).default_to(false),
                  field("mix", &RecordPlan::mix).default_to(true));
  }
};

// The thread "record" of one recording. A body that ends by an exception counts
// as a crash, which stop turns into the recording's failure.
class RecordWriter {
 public:
  RecordWriter() = default;
  RecordWriter(RecordWriter&&) noexcept = default;
  RecordWriter& operator=(RecordWriter&&) noexcept = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  // Joins a thread that is still there (never detaches it).
  ~RecordWriter();

  // [control-thread] Starts "record" running `body`; the system's error text when
  // the thread cannot be created (nothing runs then).
  [[nodiscard]] std::optional<std::string> start(std::function<void()> body);
  bool running() const noexcept { return thread_.joinable(); }
  // [control-thread] Waits for the thread to end; true when it ended by a crash.
  // False at once when none runs.
  bool join();

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> crashed_;
};

// One running recording, owned by the recorder's state lock.
struct ActiveRecording {
  std::filesystem::path folder;  // the user's folder joined with the recording's own
  // Member keys of the members the plan left out at start: they get no track, also
  // after reconnecting under a new id.
  std::vector<std::string> skipped_keys;
  // The member key owning each member slot (0-9). A slot once taken stays taken
  // until the recording ends: the member's file goes on with silence while they
  // are away and resumes when the same key returns.
  std::array<std::optional<std::string>, kRecordMemberSlots> member_slots;
  // The lower-case form of every track name handed out so far.
  std::vector<std::string> used_names;
  // The member ids routed to a slot in the taps' member table now.
  std::vector<std::uint16_t> mapped_ids;
  std::shared_ptr<RecordTaps> taps;  // never null
  RecordWriter writer;               // the thread "record", when one was started
};

// A recording stopped without waiting for its writer, as the snapshot shows it
// until the writer has finished the files.
struct StoppingRecording {
  std::filesystem::path folder;
  std::shared_ptr<RecordTaps> taps;  // never null
};

// The recording state of one engine. The taps cell the audio callbacks read sits
// in the engine context beside it (`recorder_taps`).
struct Recorder {
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Ends a recording still running: the taps close and the writer finishes its
  // files and is joined. (The engine stops it in full, with its summary, first.)
  ~Recorder();

  Guarded<RecordLimits> limits;
  // The writer's file calls and the clocks of the folder name (wall, local time)
  // and of the header refresh (monotonic). Set before the first start; tests put
  // their own in.
  std::shared_ptr<RecordFiles> files = posix_record_files();
  const Clock* clock = &system_clock();
  // The state lock and what it guards: the running recording, none when idle.
  std::mutex state_mutex;
  std::optional<ActiveRecording> active;
  // Also under the state lock: the recording whose writer is still finishing
  // after a stop that did not wait, none otherwise; no start while it is there.
  std::optional<StoppingRecording> stopping;
  // The thread "record-stop" of the last stop that did not wait, which joins
  // its writer; under the state lock, joined by the next such stop (it has
  // ended by then), by wait_for_recording_stop and at the recorder's end.
  EngineThread finisher;
  // The summary of the last finished recording; cleared by the next start.
  Guarded<std::optional<RecordingSummary>> last_summary;
  // The taps of the last finished recording, kept until the next start so a
  // callback still holding them never frees them.
  Guarded<std::shared_ptr<RecordTaps>> previous_taps;
};

// [any-thread] A member's key: the account id when the entry carries one, else the
// display name. It survives a reconnection under a new member id.
std::string record_member_key(const RoomMember& member);

// [any-thread] The track name of a text, safe as a file name on every system the
// files may be copied to: at most 80 characters; control characters and
// " * / : < > ? \ | become "_"; white space trimmed and trailing dots removed;
// "成員" when nothing is left; a reserved device name (CON, PRN, AUX, NUL, COM or
// LPT with one digit or superscript 1-3, before the first dot) gets a leading "_".
std::string sanitize_track_name(std::string_view text);

// [any-thread] `name`, or "name-2", "name-3" ... : the first candidate whose full
// Unicode lower-case form is not in `used_names`; that form is added to it. The
// candidate keeps its own letter case.
std::string unique_track_name(std::vector<std::string>& used_names, std::string_view name);

// [any-thread, state lock held] The status of a running recording: phase recording,
// no error, the counters as they stand.
RecordingSummary recording_summary(const ActiveRecording& recording);

// [session-thread] Routes the members of a new room view to their slots: the
// room's metronome streams to the metronome slot, another member's shared backing
// track to the backing-track slot, and each member (by key, the member's own entry
// left out) to a member slot of their own, the first ten keys seen. New member
// slots become requests for the writer. Nothing while no recording runs.
void sync_record_tracks(Recorder& recorder, const RoomView& view);

// [session-thread] Whether the running recording's writer has recorded a failure:
// the session thread then stops the recording. False while none runs.
bool recording_failed(Recorder& recorder);

// [events-thread] What the page shows under `recording`: the running recording's
// summary (phase error with the message as soon as the writer recorded a failure),
// else the stopping one's (phase stopping, with the message of a failure), else
// the last finished one's, else none.
std::optional<RecordingSummary> recording_status(Recorder& recorder);

// [control-thread] Stops a running recording: the audio path stops feeding its
// rings at once, the writer finishes the files and is joined, the summary is
// logged, reported as the usage event "record_stop", kept as the last summary and
// returned. Nothing when none runs (nor while a stop that did not wait is under
// way). Called by the session thread and at engine shutdown.
std::optional<RecordingSummary> stop_recording(EngineContext& ctx);

// [commands-thread] Stops a running recording as stop_recording does, without
// waiting for the writer: the audio path stops feeding at once, and the thread
// "record-stop" waits for the files and then logs, reports and keeps the
// summary. Until then recording_status shows the recording with phase stopping
// and a start is refused. Nothing when none runs. Where that thread cannot
// start, the stop waits here instead. Called by record.stop and presence.set.
void stop_recording_in_background(EngineContext& ctx);

// [any-thread] Returns once a stop that did not wait is done (its summary kept);
// at once when none is under way.
void wait_for_recording_stop(Recorder& recorder);

// [control-thread] Starts a recording into a new folder, named after the local
// time, inside `folder`: the fixed tracks of the plan, the writer "record", the
// taps published to the audio path, then the member tracks of `view` (the room
// as the caller copied it; none outside a room). The member's own track is
// "我-{own_name}", stereo when `stereo`. The user-facing text of the failure:
// already recording, no folder, less free space than the limit, the folder or
// the writer thread cannot be made. A failed start changes nothing but a
// recording folder it made.
[[nodiscard]] std::optional<std::string> start_recording(EngineContext& ctx, std::string_view folder,
                                                         const RecordPlan& plan, std::string_view own_name,
                                                         bool stereo, const std::optional<RoomView>& view);

}  // namespace tova
