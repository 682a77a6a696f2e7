#pragma once

// The tool table this program was built with: the maker's two rows, checked at
// configure time (app/cmake/youtube_tools.cmake) from the file that the build
// setting TOVALUNE_YOUTUBE_TOOLS names. A build without that setting has no
// table, and then no YouTube: downloaded programs are only ever run against
// digests built in by the maker.

#include <optional>
#include <vector>

#include "app/src/youtube/tools.h"

namespace tova::app {

// [any-thread] The built-in rows, "qjs" then "yt-dlp"; none in a build without them.
[[nodiscard]] const std::optional<std::vector<YoutubeTool>>& built_in_youtube_tools();

// [any-thread] Whether this build can fetch from YouTube (app_info's "youtube").
[[nodiscard]] bool youtube_supported();

}  // namespace tova::app
