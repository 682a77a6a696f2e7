/*
 * Decodes one character at a time and appends its replacement, escape or original bytes.
 */
#include "core/src/text/log_escape.h"

#include "core/src/text/utf8.h"

namespace tova {

std::string escape_for_log(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decode_utf8(text, i);
    if (!c.valid) {
      out.append(kReplacementChar);
    } else if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) {
      switch (c.cp) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          // Code points here stay below 0xA0, so two digits suffice: 0x1B gives 1 and b.
          out.append("\\u00");
          out.push_back(hex[c.cp >> 4]);
          out.push_back(hex[c.cp & 0xF]);
      }
    } else {
      out.append(text.substr(i, c.len));
    }
    // At least 1 even for ill-formed bytes, so the loop always advances.
    i += c.len;
  }
  return out;
}

}  // namespace tova
