#pragma once

// What the state snapshot reads of the recorder besides `recording_status`
// (recorder.h): the writer's status and the last result, each under its own
// lock, held only for the copy.

#include <optional>
#include <string>

#include "engine/src/record/recorder.h"

namespace tova {

// [any-thread] The running recording's writer failure, as the page words it;
// none while it writes well or nothing records.
std::optional<std::string> recording_writer_error(Recorder& recorder);

// [any-thread] The summary of the last finished recording, if any.
std::optional<RecordingSummary> last_recording_summary(Recorder& recorder);

}  // namespace tova
