#pragma once

// One request of the web view to the app's own origin, answered from a table of
// page files: the platform-free half of the app scheme (the WebKitGTK half is
// scheme/linux.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "app/src/assets/asset_table.h"

namespace tova::app {

struct AssetResponse {
  // 200 with the file; 404 (empty body) when the address is not one of the
  // table's files on the app's origin; 500 (empty body) when a stored file
  // cannot be decompressed.
  std::uint16_t status = 404;
  std::string_view content_type;  // empty unless 200
  AssetBytes body;
  std::string error;  // 500: why, for the log
};

// Answers `uri`. Only `scheme`://`host` with no user, port or other host is
// served: the page's rights (app/src/context/context.h) name exactly that origin.
// The key is the address's whole path (percent-decoded, without query or
// fragment): "tovalune://localhost/app/index.html?x#y" is "/app/index.html".
// Each call decompresses anew. [any-thread]
[[nodiscard]] AssetResponse serve_asset(const AssetTable& table, std::string_view scheme, std::string_view host,
                                        std::string_view uri);

}  // namespace tova::app
