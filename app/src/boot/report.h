#pragma once

// The page's two start reports (tv_booted, tv_boot_failed) and the one boot
// failure report a run may send to the engine, whoever makes it first: set-up
// finding the web engine too old, the page, or the shell's own watchdog.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/src/bridge/dispatch.h"

namespace tova::app {

struct Boot;
struct ShellState;

// The request id of the boot report: 2^53 - 1, the largest integer a page's
// number keeps exactly, and one the page (which counts up from 1) never uses,
// so its "result" matches none of the page's requests.
inline constexpr std::uint64_t kBootReportId = 9007199254740991;

// How much of the page's error text reaches the log, in code points.
inline constexpr std::size_t kBootErrorChars = 500;

// [any-thread] {"args":{"step":…,"webkit":…},"cmd":"boot.failed"}: the running
// WebKitGTK's version, or "unknown".
[[nodiscard]] std::string boot_report_text(const Boot& boot, std::string_view step);

// [any-thread] Sends the boot report once per run: the first caller sets
// `reported` and sends, under the slot lock, when an engine runs; later calls
// do nothing. A report made while no engine runs is lost and still counts.
void report_boot_failed(ShellState& state, std::string_view step);

// [main-thread, start-up] tv_booted and tv_boot_failed. `state` outlives the table.
void add_boot_commands(CommandTable& table, ShellState& state);

}  // namespace tova::app
