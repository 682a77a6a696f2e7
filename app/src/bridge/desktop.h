#pragma once

// The shell commands that reach the desktop: showing a file in the file
// manager and the open-file and choose-folder dialogs.

#include <optional>
#include <string>

#include "app/src/bridge/dispatch.h"

namespace tova::app {

// [any-thread, may block on the session bus: the "shell-async" pool] Shows
// `path` (canonical: links resolved, it must exist) selected in the file
// manager (org.freedesktop.FileManager1 on the session bus). With no such
// service, opens the parent folder with the default application for folders,
// never the item itself (its handler might run it). Failures answer
// "打不開資料夾:{why}".
[[nodiscard]] Answer reveal_path(const std::string& path);

// [any-thread] The path a dialog's choice stands for: local, valid UTF-8;
// none otherwise.
[[nodiscard]] std::optional<std::string> chosen_path(const char* uri);

// [main-thread] Shows the open-file dialog (one filter "音檔") or the choose-
// folder dialog, modal, and answers the chosen path as a JSON string, or null.
enum class Picker { audio_file, folder };
void pick(Picker picker, Respond respond);

}  // namespace tova::app
