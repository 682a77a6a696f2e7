#pragma once

// The app's own URL scheme in the web view: every request to the app's origin
// (app/src/context/context.h: "tovalune://localhost") is answered from a table of
// embedded page files, nothing from disk or the network.

#include <webkit2/webkit2.h>

#include "app/src/assets/asset_table.h"

namespace tova::app {

// Registers the scheme of generate_context() on `context` and answers its
// requests from `table`, which must outlive the context (the build's tables are
// static). The scheme is registered as secure, so the page is a secure context
// (local storage, crypto.subtle). Each answer carries the file's Content-Type both
// as the response's type and as a header: WebKitGTK hands fetch() only the
// header. No content-security header is added and nothing is rewritten.
// [main-thread] before the first web view of `context` loads.
void register_app_scheme(WebKitWebContext* context, const AssetTable& table);

}  // namespace tova::app
