#pragma once

// api.call: the page calls an endpoint of the service under /v1/ through the
// engine's client (its address, headers and sign-in). "commands" checks the
// arguments and hands the request to the API client as a job: a GET runs at
// once beside everything else, any other method waits its turn in the client's
// write queue; the answer is sent when the job ends, never while the engine is
// closing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/json/record.h"
#include "engine/src/api/api.h"
#include "engine/src/commands/command_error.h"
#include "engine/src/commands/command_request.h"
#include "engine/src/context/engine_context.h"

namespace tova {

// The arguments of api.call (the array form holds the three in this order).
struct ApiCallArgs {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;  // null or absent: no body

  static constexpr std::string_view json_name = "ApiCallArgs";
  static auto json_fields() {
    using namespace json;
    return fields(field("method", &ApiCallArgs::method), field("path", &ApiCallArgs::path),
                  field("body", &ApiCallArgs::body));
  }
};

// A checked request: everything of the job but its answer.
struct ApiCallRequest {
  std::shared_ptr<Api> api;
  http::Method method = http::Method::Get;
  std::string path;  // exactly as sent, query included
  std::optional<nlohmann::json> body;
};

// [any-thread] Whether `path` is one the page may call: "/v1/", then ASCII
// letters, digits and - . / _ ~ without "..", then after a "?" a query of
// letters and digits of any script, %XX escapes and / - _ . ~ = & , space ! '
// ( ) * @ : ; $; and no "." or ".." segment in any spelling. The refusal is
// "invalid_path" "只能轉 /v1/ 底下的路徑:{path}".
[[nodiscard]] std::optional<CommandError> api_path_refusal(std::string_view path);

// [commands thread] Reads and checks api.call's arguments: the record, the
// method (before the path), the path.
[[nodiscard]] tl::expected<ApiCallRequest, CommandError> api_call_passthrough(EngineContext& ctx,
                                                                              const CommandArgs& args);

// [any-thread] The one-shot answer of request `id`: the outcome as `ok`, or the
// service's error with its own message; nothing once the engine is closing or
// gone (the context is held weakly, so a job never keeps the engine alive).
[[nodiscard]] std::function<void(ApiResult<nlohmann::json>)> api_call_reply(std::weak_ptr<EngineContext> ctx,
                                                                            std::uint64_t id);

// [commands thread] Makes the job of a checked request with the sign-in
// generation current now and submits it: a GET as a read, anything else as a
// write behind the earlier writes. A job the closing client drops is not answered.
void submit_api_call(const std::shared_ptr<EngineContext>& ctx, std::uint64_t id, ApiCallRequest request);

}  // namespace tova
