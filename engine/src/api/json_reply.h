#pragma once

// Replies read as free JSON: those of the client's hand-built requests (the event
// long-poll and the raw pass-through call).

#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/src/api/api.h"
#include "engine/src/http/http_types.h"

namespace tova {

// [any-thread] The outcome of one hand-built request as a JSON value: transport
// failures and unreadable bodies are "unreachable" without status; the location
// headers of any reply are recorded; a status outside 2xx becomes the error of
// api_error_from_response; an empty 2xx body is null; anything but one strict
// JSON value (white space around it allowed) is "unreachable"
// "API Server 的回應看不懂:{}".
[[nodiscard]] ApiResult<nlohmann::json> read_json_reply(const Api& api, http::Outcome outcome);

// [any-thread] The value at an RFC 6901 JSON pointer ("~1" for "/", "~0" for "~",
// decimal array indices), or null when there is none.
[[nodiscard]] const nlohmann::json* json_pointer_get(const nlohmann::json& value, std::string_view pointer);

// [any-thread] The value at "/error/message": the message of an identity-service
// error body, if it has one.
[[nodiscard]] const nlohmann::json* error_message(const nlohmann::json& value);

}  // namespace tova
