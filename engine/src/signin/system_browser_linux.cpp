#include "engine/src/signin/system_browser.h"

#include <string>

#include <gio/gio.h>

namespace tova {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<void> open_in_system_browser(std::string_view url) {
  if (!starts_with_nocase(url, "https://") && !starts_with_nocase(url, "http://")) {
    return fail("開不了瀏覽器:只開 http 和 https 的網址");
  }
  if (url.find('\0') != std::string_view::npos) return fail("開不了瀏覽器:網址裡有 NUL");
  const std::string text(url);
  GError* error = nullptr;
  // No launch context: the handler starts with this process's environment and
  // display. GIO runs the handler's Exec line itself (g_spawn), with the address
  // as one argument.
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string why = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return fail("開不了瀏覽器:" + why);
  }
  return {};
}

}  // namespace tova
