#pragma once

// Opening an address in the member's own browser: what the shell does with the
// UI event open_url (the sign-in's authorization URL).

#include <string_view>

#include "core/src/error.h"

namespace tova {

// [any-thread] Asks the desktop to open `url` with the default handler of its
// scheme (GIO's default-application lookup, the same as xdg-open). The address
// goes to the browser as one argument and never through a shell, so characters
// such as "&", ";" or "$(" in it reach the browser as they are. Only http and
// https addresses are opened: a page asking for file: or another scheme would
// start whatever program handles it. Fails with "開不了瀏覽器:{}" and the
// desktop's text.
[[nodiscard]] Result<void> open_in_system_browser(std::string_view url);

}  // namespace tova
