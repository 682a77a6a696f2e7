/*
 * Turns the outcome of a hand-built request into a JSON value or an ApiError, and looks values up
 * inside such JSON by pointer. The checks run from transport to status to body, so the parser only
 * sees a completely received, non-empty 2xx body. Pointer lookups return addresses inside the
 * caller's value, which must outlive them.
 */
#include "engine/src/api/json_reply.h"

#include <charconv>

#include <fmt/format.h>

#include "core/src/json/value.h"
#include "engine/src/api/api_gen.h"
#include "engine/src/api/frame.h"

namespace tova {

ApiResult<nlohmann::json> read_json_reply(const Api& api, http::Outcome outcome) {
  if (!outcome) return tl::unexpected(ApiError::unreachable(std::move(outcome.error().message)));
  const http::Reply& reply = *outcome;
  record_geo_headers(api, reply.headers);
  // Checked before body_error, so an error status is kept even when its body could not be read in
  // full.
  if (reply.status < 200 || reply.status > 299) return tl::unexpected(api_error_from_response(reply));
  if (reply.body_error) return tl::unexpected(ApiError::unreachable(*reply.body_error));
  if (reply.body.empty()) return nlohmann::json(nullptr);
  auto value = json::parse<nlohmann::json>(reply.body);
  if (!value) return tl::unexpected(ApiError::unreachable(fmt::format("API Server 的回應看不懂:{}", value.error().full())));
  return std::move(*value);
}

const nlohmann::json* json_pointer_get(const nlohmann::json& value, std::string_view pointer) {
  if (pointer.empty()) return &value;
  if (pointer.front() != '/') return nullptr;
  const nlohmann::json* at = &value;
  std::size_t pos = 1;
  for (;;) {
    // With no further slash, the token runs to the end. "/a/" therefore gives "a" and then an
    // empty token, which is a valid object key.
    const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
    std::string token;
    for (std::size_t i = pos; i < end; ++i) {
      if (pointer[i] == '~') {
        if (i + 1 >= end || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return nullptr;
        // Each escape is decoded once, left to right, so "~01" becomes "~1" and not "/".
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // Digits only, no leading zero but "0" itself.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // from_chars stops at the first non-digit, so the end check rejects "1x"; an overflowing
      // index fails through ec.
      if (ec != std::errc() || p != token.data() + token.size() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return at;
    pos = end + 1;
  }
}

const nlohmann::json* error_message(const nlohmann::json& value) { return json_pointer_get(value, "/error/message"); }

}  // namespace tova
