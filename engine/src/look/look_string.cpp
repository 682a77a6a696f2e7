/*
 * Validates look strings and reads or edits them by walking the items between commas.
 * set_look_instrument rebuilds the list and passes the result through sanitize_id, so an edited
 * look keeps to the same bytes and length limit. look_pairs only reads and does not validate its
 * input.
 */
#include "engine/src/look/look_string.h"

#include "core/src/text/utf8.h"

namespace tova {

namespace {

bool ascii_letter_or_digit(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool look_char(char c) noexcept {
  return ascii_letter_or_digit(c) || c == ',' || c == '-' || c == '.' || c == '=' || c == '_';
}

// Calls fn(item) for each item between the "," of `look`, empty ones included.
template <class Fn>
void for_each_item(std::string_view look, Fn&& fn) {
  while (true) {
    const std::size_t comma = look.find(',');
    // Without a comma left, the npos length takes the whole rest. An empty look gives one empty
    // item, and "a," gives "a" and an empty one.
    fn(look.substr(0, comma));
    if (comma == std::string_view::npos) return;
    look.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::string> sanitize_id(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxLookBytes) return std::nullopt;
  for (char c : trimmed) {
    if (!look_char(c)) return std::nullopt;
  }
  return std::string(trimmed);
}

bool is_slug(std::string_view text) noexcept {
  if (text.empty() || text.size() > 32) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<std::string> set_look_instrument(std::string_view look, std::string_view instrument) {
  for (char c : instrument) {
    if (!ascii_letter_or_digit(c)) return std::nullopt;
  }
  std::string joined;
  // The 3 covers "i=" and the comma that the look's last item gains.
  joined.reserve(look.size() + instrument.size() + 3);
  for_each_item(look, [&](std::string_view item) {
    if (item.empty() || item.starts_with("i=")) return;
    joined.append(item);
    joined.push_back(',');
  });
  // "h=spiky,i=bass,hc=green" with "drums" becomes "h=spiky,hc=green,i=drums". An empty instrument
  // leaves a bare "i=" at the end.
  joined.append("i=");
  joined.append(instrument);
  return sanitize_id(joined);
}

std::vector<std::string> look_pairs(std::string_view look) {
  struct Pair {
    std::string_view key;
    std::string_view value;
  };
  std::vector<Pair> pairs;
  for_each_item(look, [&](std::string_view item) {
    // Splits at the first "=", so "h=a=b" has the value "a=b". The views point into `look`, and
    // nothing is copied until the output is built.
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) pairs.push_back({item.substr(0, eq), item.substr(eq + 1)});
  });
  std::vector<std::string> out;
  for (const LookPart& part : LOOK_PARTS) {
    for (const Pair& p : pairs) {
      // Empty values are passed over, so "h=,h=spiky,h=bob" gives "hair.spiky".
      if (p.key == part.short_key && !p.value.empty()) {
        std::string item(part.long_name);
        item.push_back('.');
        item.append(p.value);
        out.push_back(std::move(item));
        break;
      }
    }
  }
  return out;
}

}  // namespace tova
