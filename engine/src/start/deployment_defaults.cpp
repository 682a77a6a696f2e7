#include "engine/src/start/deployment_defaults.h"

#include <cstddef>

namespace tova {

// The embedded file (generated; empty without a deployment file).
extern const unsigned char DEPLOYMENT_DEFAULTS[];
extern const std::size_t DEPLOYMENT_DEFAULTS_SIZE;

Result<BuiltInDefaults> parse_deployment_defaults(std::string_view text) {
  auto parsed = json::parse<BuiltInDefaults>(text);
  if (parsed) return parsed;
  // The reader's message may quote the value it found, and a value here can be
  // a secret: only the place of the fault is kept.
  const std::string& why = parsed.error().message;
  return tl::unexpected(Error("部署設定檔看不懂", {why.substr(0, why.find(':'))}));
}

const BuiltInDefaults& built_in_defaults() {
  static const BuiltInDefaults values = [] {
    const std::string_view text(reinterpret_cast<const char*>(DEPLOYMENT_DEFAULTS), DEPLOYMENT_DEFAULTS_SIZE);
    if (text.empty()) return BuiltInDefaults{};
    // The build checked the file; a text that still does not read leaves the
    // values empty rather than half-filled.
    return parse_deployment_defaults(text).value_or(BuiltInDefaults{});
  }();
  return values;
}

}  // namespace tova
