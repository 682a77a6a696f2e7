#pragma once

// The engine log file, Tovalune.log in the logs folder, and the redirection of
// the process's standard output and error into it: every engine log line is
// written to standard error, so after the first engine start they all land in
// the file, together with whatever the libraries and child programs print.
//
// The file holds invitation codes, member names and network addresses, so its
// folder is made private (0700) and the file readable by the member alone
// (0600), an existing one narrowed too.

#include <filesystem>

#include "core/src/error.h"

namespace tova {

inline constexpr const char* kEngineLogName = "Tovalune.log";

// [control-thread, engine start] Opens `log_dir`/Tovalune.log for the engine,
// under the lock of the recorded log path:
//   - the same path as the one recorded (compared component by component):
//     nothing is done, the earlier start's file stays the target and keeps its
//     content;
//   - else the folder and its missing parents are made (0700), the file is
//     opened write-only, created (0600) or truncated, close-on-exec, its mode
//     narrowed to 0600, the header line "Tova Lune 引擎紀錄檔 {path}" written,
//     and the descriptor duplicated onto 1 and then 2 (those two stay inherited
//     by child programs, the original never is). The descriptor stays open for
//     the life of the process and the path is recorded.
// Errors: "建不了紀錄檔資料夾 {folder}" or "開不了紀錄檔 {path}", the system's
// text as their cause; the recorded path and the redirection are then left as
// they were.
[[nodiscard]] Result<void> open_engine_log(const std::filesystem::path& log_dir);

}  // namespace tova
