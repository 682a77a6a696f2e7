#pragma once

// The page's YouTube commands: youtube_status, youtube_install and
// youtube_fetch (argument "url"), all on the "shell-async" pool, with their
// progress as the page event "youtube".

#include <filesystem>
#include <string_view>

#include "app/src/bridge/dispatch.h"
#include "app/src/youtube/fetch.h"

namespace tova::app {

struct ShellState;

// [any-thread] Sends the page event "youtube" with {"stage","done","total"}.
void emit_youtube_progress(std::string_view stage, std::uint64_t done, std::uint64_t total);

// [any-thread] The context of this program: the tools folder in `data_dir`, the
// built-in table, progress as page events.
[[nodiscard]] YoutubeContext shell_youtube_context(const std::filesystem::path& data_dir);

// [main-thread, start-up] Adds the three commands, and the final-exit step that
// removes the process's temporary folder if a fetch made it.
void add_youtube_commands(CommandTable& table, ShellState& state, const std::filesystem::path& data_dir);

}  // namespace tova::app
