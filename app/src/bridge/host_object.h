#pragma once

// The page's host object, window.__TOVALUNE_HOST__, on the app's own pages:
//
//   invoke(name, args)      → a promise of the shell command's answer; rejected
//                             with the error text (a string)
//   listen(name, callback)  → a promise of an unlisten function; callback gets
//                             {event: name, payload} for "tv", "youtube",
//                             "file-drop"
//   writeClipboard(text)    → a promise; the text goes to the CLIPBOARD
//
// A user script defines it (top frame, document start, tovalune://localhost/*
// only) over one message handler with replies, which carries {cmd, args} as
// JSON text. WebKit offers the handler to every page the view shows (a data:
// page too), so each message runs only while the view shows the app's origin,
// and events reach only that origin as well.

#include <string>
#include <vector>

#include "app/src/bridge/dispatch.h"

namespace tova::app {

class Host;
struct AppContext;

// [main-thread, start-up, before the first load] Installs the host object,
// the event delivery, the navigation guard and the file drop on `host`'s
// view. `table` and `context` outlive the host.
void install_host_object(Host& host, const AppContext& context, const CommandTable& table);

// [any-thread] The local paths of a dropped uri-list, in order: file: URIs
// only, each path valid UTF-8 (others are skipped).
[[nodiscard]] std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

// [main-thread] What a drop of `uris` does: one "file-drop" event with
// {"paths": [...]}, none when no path is left.
void take_file_drop(const std::vector<std::string>& uris);

// The shim's source (the user script).
[[nodiscard]] std::string host_object_script();

}  // namespace tova::app
