/*
 * Turns an operation's table row and one call's arguments into an HTTP request, and a failed
 * outcome into an ApiError. Building the path and checking it go through the same template walk,
 * so both see the same parameters in the same order. build_operation_request does not check them
 * itself, so operation_path_refusal has to be asked first. On the way back, map_api_error picks
 * the conversion by the kind of failure and leaves unexpected replies to api_error_from_response.
 */
#include "engine/src/api/api_gen.h"

#include <fmt/format.h>

namespace tova {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The byte must be unsigned: a negative char would index outside kHex. 0xE9 gives digits 14 and 9,
// so "%E9".
void append_escaped(std::string& out, unsigned char b) {
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "%" is escaped as
// well, so text that is already encoded gets encoded again: "%2F" becomes "%252F". Dots pass
// unchanged, which is why "." and ".." need operation_path_refusal.
std::string encode_path_segment(std::string_view text) {
  // The backslash too: some servers read it as "/", and a parameter is one segment.
  static constexpr std::string_view kEscaped = " \"#%/<>?\\`{}";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b >= 127 || kEscaped.find(c) != std::string_view::npos) {
      append_escaped(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '*' ||
                         c == '-' || c == '.' || c == '_';
      if (plain) {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        append_escaped(out, b);
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Even an empty pair has written its "=", so a non-empty `out` means a pair came before. {"a",
    // "x y"} and {"b", "1&2"} give "a=x+y&b=1%262".
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

ApiError invalid_path(std::string_view path) {
  ApiError e;
  e.code = "invalid_path";
  e.message = fmt::format("只能轉 /v1/ 底下的路徑:{}", path);
  return e;
}

namespace {

// Calls `each` with every placeholder's argument in template order, and with
// `literal` for the text between them. The table's templates and the operations'
// arguments are written together; a missing argument is a programming error,
// taken as empty (and so refused before sending).
template <class Param, class Literal>
void walk_path(const Operation& op, const OperationArgs& args, Param&& each, Literal&& literal) {
  // Arguments are matched by position; the name between the braces is not read. For
  // "/v1/rooms/{id}/seat" the calls are literal "/v1/rooms/", the first argument, then literal
  // "/seat".
  std::size_t next_param = 0;
  for (std::size_t i = 0; i < op.path.size();) {
    if (op.path[i] == '{') {
      // Relies on a "}" after every "{", as in kOperations; with npos, `close + 1` would wrap to 0
      // and restart the walk.
      const auto close = op.path.find('}', i);
      each(next_param < args.path.size() ? std::string_view(args.path[next_param]) : std::string_view());
      ++next_param;
      i = close + 1;
    } else {
      // With no further "{", find gives npos; the minimum makes it the template's end, so the tail
      // is the last literal.
      const auto open = std::min(op.path.find('{', i), op.path.size());
      literal(op.path.substr(i, open - i));
      i = open;
    }
  }
}

std::string operation_path(const Operation& op, const OperationArgs& args) {
  std::string path;
  walk_path(
      op, args, [&](std::string_view param) { path += encode_path_segment(param); },
      [&](std::string_view text) { path += text; });
  return path;
}

}  // namespace

// Tests the raw parameters, before encoding. An empty id for leave_room would give
// "/v1/rooms//leave", and that path is what the refusal shows.
std::optional<ApiError> operation_path_refusal(const Operation& op, const OperationArgs& args) {
  bool refused = false;
  walk_path(
      op, args, [&](std::string_view param) { refused = refused || param.empty() || param == "." || param == ".."; },
      [](std::string_view) {});
  if (!refused) return std::nullopt;
  return invalid_path(operation_path(op, args));
}

http::Request build_operation_request(const Operation& op, std::string_view base_url, const OperationArgs& args,
                                      const AuthHeader& hook) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  http::Request request;
  request.method = op.method;
  // The base has lost its trailing slashes and the templates start with one, so exactly one slash
  // joins them.
  request.url.assign(base_url);
  request.url += operation_path(op, args);
  if (!args.query.empty()) {
    request.url += '?';
    request.url += form_encode(args.query);
  }
  request.headers.push_back({"api-version", "1.0.0"});
  request.headers.push_back({"Accept", "application/json"});
  // Decided by whether a body is present, not by its length: an empty string still gets the
  // header.
  if (args.body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = args.body;
  }
  // Set last, so that a hook named like a header above replaces it.
  http::set_header(request.headers, hook.name, hook.value);
  return request;
}

ApiError api_error_from_response(const http::Reply& reply) {
  const auto retry_after = parse_retry_after(reply.headers);
  // A body that could not be read to its end counts as empty.
  auto body = reply.body_error ? Result<ErrorBody>(tl::unexpect, Error("")) : decode_error_body(reply.body);
  ApiError e;
  e.retry_after = retry_after;
  e.status = reply.status;
  if (body) {
    e.code = std::move(body->error);
    e.message = std::move(body->message);
    e.room_id = body->room_id;
  } else {
    // The status stays set beside this code, so a 404 with an unreadable body is "unreachable"
    // with status 404. Callers that treat the two differently must test the code first.
    e.code = "unreachable";
    e.message = fmt::format("API Server 回了 {}", reply.status);
  }
  return e;
}

// The visitor needs an overload for each alternative of OperationFailure, so a new kind of failure
// does not compile until it is mapped here. Transport failures and undecodable bodies come out
// without a status, even when a reply had arrived.
ApiError map_api_error(const OperationFailure& failure) {
  struct Mapper {
    ApiError operator()(const TransportFailure& f) const { return ApiError::unreachable(f.description); }
    ApiError operator()(const Undecodable& f) const {
      return ApiError::unreachable(fmt::format("API Server 的回應看不懂:{}", f.description));
    }
    ApiError operator()(const ListedError& f) const {
      ApiError e;
      e.retry_after = parse_retry_after(f.headers);
      e.room_id = f.record.room_id;
      e.code = f.record.error;
      e.message = f.record.message;
      e.status = f.status;
      return e;
    }
    ApiError operator()(const UnexpectedReply& f) const { return api_error_from_response(f.reply); }
  };
  return std::visit(Mapper{}, failure);
}

}  // namespace tova
