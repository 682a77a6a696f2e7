/*
 * Decides whether a call may go out, gives one attempt its client and authorisation, and takes
 * from a reply the state later calls depend on. A "banned" or "app_outdated" error is stored in
 * the Api by the hook, and the refusal check reads it back before the next send.
 */
#include "engine/src/api/frame.h"

#include <array>

#include "core/src/text/utf8.h"
#include "engine/src/api/geo_headers.h"

namespace tova {

ApiResult<GeneratedClient> make_generated_client(const Api& api, http::Client request_client) {
  auto hook = api.auth_header_for(api.base_url());
  if (!hook) return tl::unexpected(std::move(hook.error()));
  return GeneratedClient{api.base_url(), std::move(request_client), std::move(*hook)};
}

void record_geo_headers(const Api& api, const http::Headers& headers) {
  static constexpr std::array<std::string_view, 3> kNames = {"x-tovalune-geo-country", "x-tovalune-geo-region",
                                                             "x-tovalune-geo-city"};
  std::array<std::optional<std::string>, 3> values;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // Lossy decoding comes first because clip_header_text needs valid UTF-8. A header holding only
    // white space ends up as absent.
    if (const std::string* v = http::find_header(headers, kNames[i])) values[i] = clip_header_text(utf8_lossy(*v));
  }
  if (!values[0] && !values[1] && !values[2]) return;
  Geo geo;
  geo.country = std::move(values[0]);
  geo.region = std::move(values[1]);
  geo.city = std::move(values[2]);
  api.set_geo(std::move(geo));
}

void on_api_error(const Api& api, std::uint64_t generation, const ApiError* error) {
  if (!error) return;
  if (error->code == "banned") {
    if (auto held = api.lock_auth(generation)) api.mark_banned(generation, *held);
  } else if (error->code == "app_outdated") {
    api.mark_app_outdated();
  }
}

std::optional<ApiError> refusal_before_sending(const Api& api) {
  if (api.app_outdated()) return ApiError::app_outdated_refusal();
  // Nothing needs clearing: a marker set at generation 4 stops refusing once the generation is 5.
  if (api.banned() == api.generation()) return ApiError::banned_refusal();
  return std::nullopt;
}

}  // namespace tova
