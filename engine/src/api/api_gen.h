#pragma once

// The operations of the service's REST API, written by hand as data (the service
// publishes no description to generate them from): one table row per operation,
// and the pure functions every operation shares: assembling its request and
// judging its reply. The coroutine that sends them is in frame.h.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/src/error.h"
#include "engine/src/api/api.h"
#include "engine/src/api/api_error.h"
#include "engine/src/api/error_records.h"
#include "engine/src/http/http_types.h"

namespace tova {

enum class OperationId : std::uint8_t {
  get_me,
  put_me,
  open_room,
  get_room,
  close_room,
  leave_room,
  change_seat,
  issue_ticket,
  gm_issue_ticket,
  issue_seat_ticket,
  say_chat,
  issue_live_upload,
};

// One operation: what it sends and which statuses it expects. Every status that
// is neither the success status nor listed, other 2xx included, is unexpected.
struct Operation {
  OperationId id;
  std::string_view name;  // the operation id
  http::Method method;
  std::string_view path;  // with {id} or {code} placeholders
  std::uint16_t success;  // 200, 202 or 204 (204: no body is read)
  std::array<std::uint16_t, 8> errors;  // statuses carrying an api_gen::Error; 0 ends the list

  [[nodiscard]] constexpr bool lists_error(std::uint16_t status) const noexcept {
    for (auto s : errors) {
      if (s == 0) return false;
      if (s == status) return true;
    }
    return false;
  }
};

// clang-format off
inline constexpr std::array<Operation, 12> kOperations = {{
    {OperationId::get_me,            "get_me",            http::Method::Get,    "/v1/me",                      200, {401}},
    {OperationId::put_me,            "put_me",            http::Method::Put,    "/v1/me",                      200, {400, 401}},
    {OperationId::open_room,         "open_room",         http::Method::Post,   "/v1/rooms",                   202, {400, 401, 403, 409, 429, 503}},
    {OperationId::get_room,          "get_room",          http::Method::Get,    "/v1/rooms/{id}",              200, {401, 404}},
    {OperationId::close_room,        "close_room",        http::Method::Delete, "/v1/rooms/{id}",              204, {401, 403, 404}},
    {OperationId::leave_room,        "leave_room",        http::Method::Post,   "/v1/rooms/{id}/leave",        204, {401, 404, 410}},
    {OperationId::change_seat,       "change_seat",       http::Method::Put,    "/v1/rooms/{id}/seat",         200, {400, 401, 403, 404, 409, 410}},
    {OperationId::issue_ticket,      "issue_ticket",      http::Method::Post,   "/v1/rooms/{code}/tickets",    200, {401, 403, 404, 409, 410, 429}},
    {OperationId::gm_issue_ticket,   "gm_issue_ticket",   http::Method::Post,   "/v1/gm/rooms/{code}/tickets", 200, {401, 403, 404, 409, 410, 429}},
    {OperationId::issue_seat_ticket, "issue_seat_ticket", http::Method::Post,   "/v1/rooms/{id}/seat-tickets", 200, {400, 401, 403, 404, 409, 410, 429}},
    {OperationId::say_chat,          "say_chat",          http::Method::Post,   "/v1/rooms/{id}/chat",         200, {400, 401, 403, 404, 410, 429}},
    {OperationId::issue_live_upload, "issue_live_upload", http::Method::Post,   "/v1/rooms/{id}/live/uploads", 200, {401, 403, 404, 410}},
}};
// clang-format on

[[nodiscard]] constexpr const Operation& operation(OperationId id) noexcept {
  return kOperations[static_cast<std::size_t>(id)];
}

// One call's own parts: the path parameters (as text, in the order of the
// template's placeholders), query pairs, and the body as compact JSON.
struct OperationArgs {
  std::vector<std::string> path;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> body;
};

// [any-thread] A path parameter: the bytes 0 to 31, 127 and above, space, '"',
// '#', '%', '/', '<', '>', '?', '\', '`', '{' and '}' as "%XX" (upper-case hex),
// every other byte as it is.
[[nodiscard]] std::string encode_path_segment(std::string_view text);

// [any-thread] "invalid_path" "只能轉 /v1/ 底下的路徑:{path}": a path this client
// refuses to send, because the service's URL normalisation would take it for
// another endpoint.
[[nodiscard]] ApiError invalid_path(std::string_view path);

// [any-thread] "invalid_path" naming the operation's path (base address left out,
// parameters encoded) when a path parameter is empty, "." or "..": it would not
// stay a segment of its own (/v1/rooms/../tickets is /v1/tickets). Checked
// before anything is sent.
[[nodiscard]] std::optional<ApiError> operation_path_refusal(const Operation& op, const OperationArgs& args);

// [any-thread] application/x-www-form-urlencoded: letters, digits and "*-._" as
// they are, space as "+", every other byte as "%XX"; "=" within and "&" between
// pairs.
[[nodiscard]] std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// [any-thread] The request of one attempt: base address (trailing "/" removed),
// the path with its parameters, the query; `api-version` "1.0.0", `Accept`
// "application/json", `Content-Type` "application/json" with a body; then the
// hook's header, replacing one of the same name. The client adds its defaults.
[[nodiscard]] http::Request build_operation_request(const Operation& op, std::string_view base_url,
                                                    const OperationArgs& args, const AuthHeader& hook);

// How an operation failed, before it becomes an ApiError.
struct TransportFailure {  // no reply, the request not built, or a body not read to its end
  std::string description;
};
struct ListedError {  // a listed error status with a readable error record
  api_gen::Error record;
  std::uint16_t status = 0;
  http::Headers headers;
};
struct Undecodable {  // a listed status whose body is not the record it should be
  std::string description;
};
struct UnexpectedReply {  // a status the operation does not list
  http::Reply reply;
};
using OperationFailure = std::variant<TransportFailure, ListedError, Undecodable, UnexpectedReply>;

template <class T>
struct Judged {
  tl::expected<T, OperationFailure> outcome;
  // Whether the reply's location headers count: after a success, a listed
  // error with a readable record, or an unexpected status; never after a
  // transport failure or a listed status with an unreadable body.
  bool record_geo = false;
  http::Headers headers;  // the reply's, when one arrived
};

// Reads the success record from a whole body.
template <class T>
using Decoder = std::function<Result<T>(std::string_view body)>;

// [any-thread] The decoder of a record declared for the JSON layer (none for the
// 204 operations, whose body is never read).
template <class T>
[[nodiscard]] Decoder<T> record_decoder() {
  if constexpr (std::is_same_v<T, Done>) {
    return [](std::string_view) { return Result<Done>(Done{}); };
  } else {
    return [](std::string_view body) { return json::parse<T>(body); };
  }
}

// [any-thread] Judges the outcome of sending one request by the operation's
// statuses. For a 204 operation `decode` is not called.
template <class T>
[[nodiscard]] Judged<T> judge_reply(const Operation& op, http::Outcome outcome, const Decoder<T>& decode);

// [any-thread] The ApiError of a reply whose status was not expected (and of every
// error reply of the hand-built requests): its ErrorBody when it has one, else
// "unreachable" "API Server 回了 {status}"; status and Retry-After either way.
[[nodiscard]] ApiError api_error_from_response(const http::Reply& reply);

// [any-thread] The ApiError of a failed operation.
[[nodiscard]] ApiError map_api_error(const OperationFailure& failure);

// ---------------------------------------------------------------------------

template <class T>
Judged<T> judge_reply(const Operation& op, http::Outcome outcome, const Decoder<T>& decode) {
  auto failed = [](OperationFailure f, bool geo, http::Headers h) {
    return Judged<T>{tl::unexpected(std::move(f)), geo, std::move(h)};
  };
  if (!outcome) return failed(TransportFailure{std::move(outcome.error().message)}, false, {});
  http::Reply& reply = *outcome;
  if (reply.status == op.success) {
    if constexpr (std::is_same_v<T, Done>) {
      return Judged<T>{Done{}, true, std::move(reply.headers)};  // 204: the body is not read
    } else {
      if (reply.body_error) return failed(TransportFailure{*reply.body_error}, false, std::move(reply.headers));
      auto value = decode(reply.body);
      if (!value) return failed(Undecodable{value.error().full()}, false, std::move(reply.headers));
      return Judged<T>{std::move(*value), true, std::move(reply.headers)};
    }
  }
  if (op.lists_error(reply.status)) {
    if (reply.body_error) return failed(TransportFailure{*reply.body_error}, false, std::move(reply.headers));
    auto record = decode_error_record(reply.body);
    if (!record) return failed(Undecodable{record.error().full()}, false, std::move(reply.headers));
    http::Headers headers = reply.headers;
    return failed(ListedError{std::move(*record), reply.status, std::move(reply.headers)}, true, std::move(headers));
  }
  http::Headers headers = reply.headers;
  return failed(UnexpectedReply{std::move(reply)}, true, std::move(headers));
}

}  // namespace tova
