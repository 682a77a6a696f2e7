#include "app/src/context/context.h"

#include <algorithm>

namespace tova::app {

bool Capability::grants(std::string_view label, std::string_view page_origin,
                        HostOperation operation) const noexcept {
  // Whole strings, byte for byte: "tovalune://localhost.evil" or a page in
  // another window is not the app.
  if (label != window_label || page_origin != origin) return false;
  return std::find(granted.begin(), granted.end(), operation) != granted.end();
}

}  // namespace tova::app
