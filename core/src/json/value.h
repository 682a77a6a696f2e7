#pragma once

// JSON values in memory (nlohmann::json) beside declared records: a record member
// of type nlohmann::json holds any JSON value, and to_value turns a record into
// a value in the value form (keys in ascending bytewise order, which is also the
// order nlohmann::json keeps; f32 widened to f64, which is how a value holds it).
// Kept apart from record.h so that only its users pay for nlohmann's header.

#include <nlohmann/json.hpp>

#include "core/src/json/record.h"

namespace tova::json {

// Any JSON value. On input a key given twice in one object is an error, as
// everywhere in this layer; on output numbers follow number.h.
template <>
struct Codec<nlohmann::json> {
  static Result<void> read(Cursor& c, nlohmann::json& v);
  static void write(Writer& w, const nlohmann::json& v);
};

// Turns JSON text that this layer wrote into a value. [any-thread]
nlohmann::json value_from_text(std::string_view text);

// A record as a value in the value form. [any-thread]
template <class T>
nlohmann::json to_value(const T& v) {
  return value_from_text(to_text(v, value_form));
}

}  // namespace tova::json
