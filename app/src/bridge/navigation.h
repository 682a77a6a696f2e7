#pragma once

// Keeping the view on the app's own pages, and opening other addresses in the
// member's browser or mail program.

#include <string_view>

namespace tova::app {

// Who asks to open an address outside: the schemes each may open differ.
enum class OpenFrom {
  engine,  // the engine's "open_url" (the sign-in page): http, https
  guard,   // a link the page followed: mailto, http, https
};

// [any-thread] Opens `address` with the desktop's default handler for its
// scheme, through GIO (never a shell: the address is one argument of the
// handler, never a command or an option). Any other scheme, or a failure, is
// a line "{address} 開不起來:{why}" on standard error; false then.
bool open_outside(std::string_view address, OpenFrom from);

enum class Navigation { allow, open_outside };

// [any-thread] What to do with a navigation (of any frame, or a new window) to
// `address`. Our pages are served only as tovalune://localhost, so no http(s)
// address is ours: mailto, http and https open outside and the view stays;
// every other scheme (ours, about, data, blob, file) stays with WebKit.
[[nodiscard]] Navigation guard_navigation(std::string_view address);

}  // namespace tova::app
