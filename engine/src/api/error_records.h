#pragma once

// The two records in which the service describes an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "core/src/json/record.h"

namespace tova {

namespace api_gen {

// The error record of the service's API description, read from the error
// statuses an operation lists. `code` and `min_version` are read, not used.
struct Error {
  std::optional<std::string> code;
  std::string error;    // the error code
  std::string message;  // required here, unlike ErrorBody's
  std::optional<std::string> min_version;
  std::optional<std::int64_t> room_id;
  bool operator==(const Error&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("code", &Error::code), field("error", &Error::error), field("message", &Error::message),
                  field("min_version", &Error::min_version), field("room_id", &Error::room_id));
  }
};

}  // namespace api_gen

// The error body read from every status an operation does not list, and from the
// replies of the hand-built requests (the event poll, the raw call).
struct ErrorBody {
  std::string error;
  std::string message;  // the empty text when missing
  std::optional<std::int64_t> room_id;
  bool operator==(const ErrorBody&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("error", &ErrorBody::error), field("message", &ErrorBody::message).default_init(),
                  field("room_id", &ErrorBody::room_id));
  }
};

// [any-thread] Strict readings of a whole reply body.
[[nodiscard]] Result<api_gen::Error> decode_error_record(std::string_view body);
[[nodiscard]] Result<ErrorBody> decode_error_body(std::string_view body);

}  // namespace tova
