#pragma once

// The engine log file, Tovalune.log in the logs folder, and the redirection of
// the process's standard output and error into it: every engine log line is
// written to standard error, so after the first engine start they all land in
// the file, together with whatever the libraries and child programs print.
//
// The file holds invitation codes, member names and network addresses, so its
// folder is made private (0700) and the file readable by the member alone
// (0600), an existing one narrowed too.

#include <cstdint>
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

// The size past which the engine log is set aside. A day of playing in a full
// room writes a few tens of megabytes; this is only reached by something gone
// wrong, which then fills the log as fast as it can write.
inline constexpr std::uint64_t kEngineLogLimit = 128ull << 20;
inline constexpr const char* kPreviousEngineLogName = "Tovalune.log.1";

// [any-thread; the "audio" thread calls it every second] When the log this
// process opened holds more than `limit` bytes, it becomes Tovalune.log.1
// (replacing the one before) and a new Tovalune.log, with its header and a line
// saying so, takes standard output and error, so the logs folder never holds
// much more than twice the limit. Lines written meanwhile land in one file or
// the other; child programs running from before keep writing into the older
// one. When the new file cannot be made, the log is emptied in place instead.
// Nothing is done before the log is opened.
void tend_engine_log(std::uint64_t limit = kEngineLogLimit);

}  // namespace tova
