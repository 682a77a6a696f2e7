#pragma once

// Outside text (member names, service messages, device names) made safe to put
// into one log line.

#include <string>
#include <string_view>

namespace tova {

// [any-thread] `text` with every C0 and C1 control character (U+0000 to U+001F,
// U+007F to U+009F) turned into a visible escape: "\n", "\r" and "\t" for those
// three, "\u" and four lower-case hexadecimal digits for the others; each
// ill-formed UTF-8 subpart becomes U+FFFD; everything else is kept. A line feed
// or carriage return in a name would otherwise forge a log line of its own, and
// an escape sequence would drive the reader's terminal.
[[nodiscard]] std::string escape_for_log(std::string_view text);

}  // namespace tova
