#pragma once

#include <filesystem>
#include <optional>

namespace tova {

// The process-wide path of the engine log, recorded by engine start when it
// opens the log file; it outlives the engine.

// [control-thread] Records (or, with none, forgets) the log file's path.
void set_log_file_path(std::optional<std::filesystem::path> path);

// [any-thread] A copy of the recorded path, if any.
std::optional<std::filesystem::path> log_file_path();

}  // namespace tova
