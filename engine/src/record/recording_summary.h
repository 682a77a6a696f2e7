#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/src/json/record.h"

namespace tova {

// Where a recording stands, as the page shows it. Stopping: the audio no longer
// goes in, and the writer is still finishing the files (a slow or hung disk can
// keep it there).
enum class RecordPhase : std::uint8_t { recording, saved, error, stopping };
constexpr auto json_enum(RecordPhase) {
  return json::enum_names<RecordPhase>("recording", "saved", "error", "stopping");
}

// The status of one recording: built while it runs (phase recording), while its
// files are being finished (stopping) and once more when it stops (saved, or
// error with the writer's message). Seconds count whole
// seconds of 48 kHz frames; the counters are those of the recording's shared state
// and taps.
struct RecordingSummary {
  std::string folder;                 // the recording's folder as displayed text
  std::optional<std::string> error;   // the failure message, when it failed
  std::uint64_t seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;          // blocks the rings had no room for
  std::uint64_t own_glitches = 0;     // own-track blocks padded or cut
  std::uint32_t tracks = 0;           // files opened so far
  RecordPhase phase = RecordPhase::recording;

  // The snapshot's `recording` object, keys in the page's order.
  static auto json_fields() {
    using namespace json;
    return fields(field("phase", &RecordingSummary::phase), field("seconds", &RecordingSummary::seconds),
                  field("bytes", &RecordingSummary::bytes), field("folder", &RecordingSummary::folder),
                  field("tracks", &RecordingSummary::tracks), field("dropped", &RecordingSummary::dropped),
                  field("own_glitches", &RecordingSummary::own_glitches),
                  field("error", &RecordingSummary::error).or_null());
  }
};

}  // namespace tova
