#pragma once

// The recording commands: record.start and record.stop. Both run on "commands";
// the progress and the end of a recording reach the page through the state
// snapshot's `recording`, never through these replies.

#include <string>
#include <string_view>

#include "engine/src/commands/dispatcher.h"
#include "engine/src/record/recorder.h"

namespace tova {

// record.start's arguments: the folder the recording's own folder is made in,
// and the tracks (absent: every track but the metronome).
struct RecordStartArgs {
  std::string folder;
  RecordPlan tracks;

  static constexpr std::string_view json_name = "RecordStartArgs";
  static auto json_fields() {
    using namespace json;
    return fields(field("folder", &RecordStartArgs::folder).required(),
                  field("tracks", &RecordStartArgs::tracks).default_init());
  }
};

// [commands-thread] record.start: "failed" "要在練團室裡才能錄音" outside a room,
// before anything else is looked at; else the room view is copied (its lock held
// only for the copy) and the recorder is asked, whose refusal text is the
// "failed" message. {} on success.
[[nodiscard]] CommandResult command_record_start(const CommandCall& call, const CommandArgs& args);

// [commands-thread] record.stop: stops a running recording without waiting for
// its files (the snapshot shows it stopping until they are done); {} always.
[[nodiscard]] CommandResult command_record_stop(const CommandCall& call, const CommandArgs& args);

}  // namespace tova
