/*
 * Sorts addresses by scheme and launches those that belong outside the view. guard_navigation only
 * decides and has no side effect; open_outside checks the scheme again, by who asks, before it
 * launches. Both compare the lower-case result of scheme_of, so "HTTPS:" counts as "https".
 */
#include "app/src/bridge/navigation.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gio/gio.h>

#include "core/src/text/log_escape.h"

namespace tova::app {
namespace {

// The scheme in lower case; empty when the address has none.
std::string scheme_of(std::string_view address) {
  // GLib needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  char* scheme = g_uri_parse_scheme(text.c_str());
  if (scheme == nullptr) return {};
  std::string out(scheme);
  g_free(scheme);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

void log_failure(std::string_view address, std::string_view why) {
  const std::string line = fmt::format("{} 開不起來:{}", escape_for_log(address), escape_for_log(why));
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

bool open_outside(std::string_view address, OpenFrom from) {
  const std::string scheme = scheme_of(address);
  const bool web = scheme == "http" || scheme == "https";
  // A mailto address passes for the guard; from the engine it is logged and refused.
  if (!web && !(from == OpenFrom::guard && scheme == "mailto")) {
    // The default handler of other schemes (file, a desktop's own) may run
    // what the address names.
    log_failure(address, "只開 http、https 網址");
    return false;
  }
  const std::string text(address);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    // The message is read before g_clear_error frees it.
    log_failure(address, error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return false;
  }
  return true;
}

Navigation guard_navigation(std::string_view address) {
  const std::string scheme = scheme_of(address);
  // An address without a scheme yields an empty string and falls through to allow.
  if (scheme == "mailto" || scheme == "http" || scheme == "https") return Navigation::open_outside;
  return Navigation::allow;
}

}  // namespace tova::app
