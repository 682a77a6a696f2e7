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
// page too) and to every frame inside it, and tells the handler neither which
// frame nor which origin sent a message. So the shim puts a key drawn at
// random for this run before each message, and a message runs only when it
// carries the key and the view shows the app's origin; events reach only that
// origin as well.
//
// Who can reach the shell, then: the app's top frame. A frame of another
// origin (an http page, a data: frame, a sandboxed srcdoc frame) gets no shim,
// cannot reach its parent's objects, and its messages lack the key. A frame of
// the app's own origin (a srcdoc frame without sandbox, an app page in an
// iframe) can call parent.__TOVALUNE_HOST__ as the top frame's own scripts
// can: same-origin frames are one principal, each able to rewrite the other.
// It still cannot read the key, which lives only in the shim's closure.

#include <string>
#include <string_view>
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

// The shim's source (the user script), prefixing each message with `key`
// (lower-case hex).
[[nodiscard]] std::string host_object_script(std::string_view key);

}  // namespace tova::app
