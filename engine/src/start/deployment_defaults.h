#pragma once

// The deployment's built-in values: the service's addresses and the public
// identifiers and secrets of the sign-in and analytics clients. They are not in
// the source. A packager names the deployment's file with the CMake option
// TOVALUNE_DEPLOYMENT_DEFAULTS and the build embeds it; the committed
// engine/deployment/defaults.example.json shows each value's form. A build
// without the file has every value empty, and the engine then runs as a
// developer's: no API base (start says so unless TOVALUNE_API_URL gives one),
// Google sign-in answering that it is not configured, no usage reporting.
//
// The TOVALUNE_* variables override these values at engine start. None of them
// is ever written to a log line, an error or the page.

#include <string>
#include <string_view>

#include "core/src/error.h"
#include "core/src/json/record.h"

namespace tova {

// Each value empty when the deployment gives none.
struct BuiltInDefaults {
  std::string api_base;             // the API server, https://HOST (trailing "/" allowed)
  std::string listen_base;          // the listen server of broadcasts
  std::string identity_key;         // the identity service's web API key
  std::string oauth_client_id;      // the desktop OAuth client
  std::string oauth_client_secret;  // its secret (a desktop client's is not confidential, still never logged)
  std::string analytics_id;         // the analytics measurement id
  std::string analytics_secret;     // the analytics API secret
  std::string analytics_host;       // the analytics collector, https://HOST
  std::string signed_in_page;       // the page the browser shows after Google sign-in

  bool operator==(const BuiltInDefaults&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("api_base", &BuiltInDefaults::api_base).default_init(),
                  field("listen_base", &BuiltInDefaults::listen_base).default_init(),
                  field("identity_key", &BuiltInDefaults::identity_key).default_init(),
                  field("oauth_client_id", &BuiltInDefaults::oauth_client_id).default_init(),
                  field("oauth_client_secret", &BuiltInDefaults::oauth_client_secret).default_init(),
                  field("analytics_id", &BuiltInDefaults::analytics_id).default_init(),
                  field("analytics_secret", &BuiltInDefaults::analytics_secret).default_init(),
                  field("analytics_host", &BuiltInDefaults::analytics_host).default_init(),
                  field("signed_in_page", &BuiltInDefaults::signed_in_page).default_init());
  }
};

// [any-thread] A deployment file's text as the record: a JSON object whose keys
// are the field names above, each a string, any of them absent (empty). The
// error names the first fault (never a value).
[[nodiscard]] Result<BuiltInDefaults> parse_deployment_defaults(std::string_view text);

// [any-thread] The values this build embedded; all empty without a deployment
// file. (The build refuses a file that does not read.)
[[nodiscard]] const BuiltInDefaults& built_in_defaults();

}  // namespace tova
