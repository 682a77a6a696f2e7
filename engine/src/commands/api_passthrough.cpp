/*
 * Turns the page's api.call into a job for the API client, or into an error before a job exists.
 * The arguments are decoded, then the method, the path and the presence of a client are checked in
 * that order, and the first failure decides the reply. A request that passes is submitted together
 * with a completion callback, which sends the answer later through a weak reference to the
 * context.
 */
#include "engine/src/commands/api_passthrough.h"

#include <glib.h>

#include <utility>

#include <fmt/format.h>

#include "engine/src/api/raw_call.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/host/command_result.h"

namespace tova {

namespace {

constexpr std::string_view METHOD_TEXT = "method 只能是 GET、POST、PUT、PATCH、DELETE:{}";
constexpr std::string_view PATH_TEXT = "只能轉 /v1/ 底下的路徑:{}";

std::optional<http::Method> method_of(std::string_view text) {
  // The match is exact and case-sensitive: "get" yields nullopt and ends as "bad_command".
  if (text == "GET") return http::Method::Get;
  if (text == "POST") return http::Method::Post;
  if (text == "PUT") return http::Method::Put;
  if (text == "PATCH") return http::Method::Patch;
  if (text == "DELETE") return http::Method::Delete;
  return std::nullopt;
}

// Plain range tests do not depend on the locale, and no byte of a multi-byte UTF-8 character
// passes them.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool path_part_allowed(std::string_view part) {
  for (const char c : part) {
    // '%' is not in the set, so an escaped path such as "/v1/%2e%2e/me" is refused here; escapes
    // are accepted only in the query.
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_' && c != '~') return false;
  }
  // Two dots in a row are refused anywhere, even inside a name such as "a..b".
  return part.find("..") == std::string_view::npos;
}

// A letter or digit of any script is GLib's alphanumeric class (letters and the
// Nd, Nl and No numbers); marks that Unicode counts as alphabetic fall outside
// it, which only refuses a raw mark the page would have percent-encoded anyway.
bool query_allowed(std::string_view query) {
  // '+', '#' and a second '?' are absent and therefore refused; '%' is handled before this set is
  // consulted.
  constexpr std::string_view punctuation = "/-_.~=&, !'()*@:;$";
  const char* p = query.data();
  const char* const end = p + query.size();
  while (p < end) {
    if (*p == '%') {
      // The length test must come first, as it keeps p[1] and p[2] inside the view: a query ending
      // in "%4" is refused without reading past it.
      if (end - p < 3 || !hex_digit(p[1]) || !hex_digit(p[2])) return false;
      p += 3;
      continue;
    }
    if (punctuation.find(*p) != std::string_view::npos) {
      ++p;
      continue;
    }
    // The view need not end in a zero byte, so the remaining length bounds the read. -1 means
    // invalid UTF-8 and -2 a character cut short.
    const gunichar ch = g_utf8_get_char_validated(p, end - p);
    if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2) || !g_unichar_isalnum(ch)) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

}  // namespace

std::optional<CommandError> api_path_refusal(std::string_view path) {
  const std::size_t question = path.find('?');
  // Without a '?', `question` is npos and the whole path is taken. "/v1/me?x=1" gives question 6,
  // part "/v1/me" and query "x=1".
  const std::string_view part = path.substr(0, question);
  const bool allowed = path.size() >= 4 && path.starts_with("/v1/") && path_part_allowed(part) &&
                       (question == std::string_view::npos || query_allowed(path.substr(question + 1)));
  if (!allowed) return CommandError::make("invalid_path", fmt::format(fmt::runtime(PATH_TEXT), path));
  // The client's own rule on top: no "." segment, which the service's URL
  // normalisation would turn into another endpoint ("/v1/./me" is "/v1/me").
  if (const auto refused = raw_path_refusal(path)) return CommandError::from_api(*refused);
  return std::nullopt;
}

tl::expected<ApiCallRequest, CommandError> api_call_passthrough(EngineContext& ctx, const CommandArgs& args) {
  auto form = command_args<ApiCallArgs>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  const auto method = method_of(form->method);
  if (!method) return tl::unexpected(CommandError::make("bad_command", fmt::format(fmt::runtime(METHOD_TEXT), form->method)));
  // The path is moved out only in the final return, because a refusal quotes it.
  if (auto refused = api_path_refusal(form->path)) return tl::unexpected(std::move(*refused));
  if (!ctx.api) return tl::unexpected(CommandError::from_api(ApiError::engine_ending()));
  return ApiCallRequest{ctx.api, *method, std::move(form->path), std::move(form->body)};
}

std::function<void(ApiResult<nlohmann::json>)> api_call_reply(std::weak_ptr<EngineContext> ctx, std::uint64_t id) {
  return [ctx = std::move(ctx), id](ApiResult<nlohmann::json> outcome) {
    const auto context = ctx.lock();
    if (!context || context->closing.load()) return;
    if (outcome) {
      send_command_result(*context, id, std::move(*outcome));
    } else {
      send_command_result(*context, id, tl::unexpected(CommandError::from_api(outcome.error())));
    }
  };
}

void submit_api_call(const std::shared_ptr<EngineContext>& ctx, std::uint64_t id, ApiCallRequest request) {
  ApiCallJob job;
  job.path = std::move(request.path);
  job.body = std::move(request.body);
  job.method = request.method;
  job.completion = api_call_reply(ctx, id);
  // Read from the request's own client, the same one that receives the job below.
  job.generation = request.api->generation();
  if (job.method == http::Method::Get) {
    request.api->submit_read(std::move(job));
  } else {
    request.api->submit_write(std::move(job));
  }
}

}  // namespace tova
