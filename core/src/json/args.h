#pragma once

// Reading a command's arguments into a declared record (record.h), with the
// rules and words of the command surface rather than the layer's strict ones:
//
//   - the arguments are an object (keys are field names, others ignored) or an
//     array (the fields in declaration order); anything else, null included,
//     fails "invalid type: null, expected struct TapArgs", unless the record
//     takes null as empty (`json_null_as_empty`);
//   - a missing required field fails "missing field `track`", a repeated one
//     "duplicate field `kind`";
//   - null counts as missing for every field that may be missing, except a
//     std::optional member declared with .default_init() or .default_to(v),
//     which refuses null;
//   - a value of the wrong type fails "invalid type: integer `5`, expected a
//     string", an integer out of range "invalid value: integer `256`,
//     expected u8", a word outside an enumeration "unknown variant `x`,
//     expected `a` or `b`"; an enumeration also reads from {"name": null};
//   - an array shorter than the record passes only when every missing field
//     may default ("invalid length 1, expected struct SeatForm with 2
//     elements"), a longer one fails "invalid length 3, expected fewer
//     elements in array";
//   - an f32 beyond the float range reads as infinity of its sign.
//
// Faults name neither a field path nor a position: the arguments are already a
// parsed value. A record names itself for these texts:
//
//   struct TapArgs {
//     static constexpr std::string_view json_name = "TapArgs";
//     static constexpr bool json_null_as_empty = false;  // optional
//     ...
//   };
//
// A record whose other readers want other fields or another order declares its
// argument fields apart, as json_arg_fields().
//
// [any-thread]

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/error.h"
#include "core/src/json/reader.h"
#include "core/src/json/record.h"
#include "core/src/json/value.h"

namespace tova::json {

namespace args_detail {

// The value at the cursor as the fault texts describe it: null, boolean `true`,
// integer `5`, floating point `0.5`, string "a\"b", sequence, map.
std::string describe(const Cursor& c);
Error invalid_type(const Cursor& c, std::string_view expected);
Error invalid_integer(const Cursor& c, std::string_view expected);
// `a`, `a` or `b`, one of `a`, `b`, `c`
std::string variant_list(const std::string_view* names, std::size_t n);
// An f32 from a double: beyond the float range, infinity of the sign.
float to_f32(double d);

// The record's name in the fault texts: its json_name, or for a record declared
// elsewhere (Spot, shared with the wire) json_args_name(const T*), found by
// argument-dependent lookup beside the command that reads it.
template <class T>
concept NamedRecord =
    ObjectRecord<T> && (requires { T::json_name; } || requires(const T* p) { json_args_name(p); });

template <class T>
constexpr std::string_view record_name() {
  if constexpr (requires { T::json_name; }) {
    return T::json_name;
  } else {
    return json_args_name(static_cast<const T*>(nullptr));
  }
}

template <class T>
constexpr bool null_as_empty() {
  if constexpr (requires { T::json_null_as_empty; }) {
    return T::json_null_as_empty;
  } else {
    return false;
  }
}

template <class T>
Result<void> read_arg(Cursor& c, T& v);

template <NamedRecord T>
Result<void> read_record(Cursor& c, T& out);

template <class T>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return detail::integer_name<T>();
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "f64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else {
    return "a value";
  }
}

template <class T>
Result<void> read_arg(Cursor& c, T& v) {
  const Token& t = c.peek();
  if constexpr (std::is_same_v<T, bool>) {
    if (t.kind != TokenKind::boolean) return tl::unexpected(invalid_type(c, "a boolean"));
    v = t.flag;
  } else if constexpr (std::is_integral_v<T>) {
    constexpr auto name = detail::integer_name<T>();
    if (t.kind == TokenKind::unsigned_) {
      if (t.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return tl::unexpected(invalid_integer(c, name));
      }
      v = static_cast<T>(t.u);
    } else if (t.kind == TokenKind::negative) {
      if constexpr (std::is_unsigned_v<T>) {
        return tl::unexpected(invalid_integer(c, name));
      } else {
        if (t.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return tl::unexpected(invalid_integer(c, name));
        }
        v = static_cast<T>(t.i);
      }
    } else {
      return tl::unexpected(invalid_type(c, name));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    switch (t.kind) {
      case TokenKind::unsigned_: d = static_cast<double>(t.u); break;
      case TokenKind::negative: d = static_cast<double>(t.i); break;
      case TokenKind::floating: d = t.f; break;
      default: return tl::unexpected(invalid_type(c, expected_name<T>()));
    }
    if constexpr (sizeof(T) == sizeof(float)) {
      v = to_f32(d);
    } else {
      v = static_cast<T>(d);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (t.kind != TokenKind::string) return tl::unexpected(invalid_type(c, "a string"));
    v.assign(c.text(t));
  } else if constexpr (detail::is_optional_v<T>) {
    if (t.kind == TokenKind::null) {
      v.reset();
      c.advance();
      return {};
    }
    if (!v) v.emplace();
    return read_arg(c, *v);
  } else if constexpr (DeclaredEnum<T>) {
    constexpr auto decl = enum_declaration<T>();
    // A word, or an object of one key whose value is null ({"up": null}).
    Cursor word = c;
    const bool unit_object = t.kind == TokenKind::begin_object;
    if (unit_object) {
      word.advance();
      if (word.kind() != TokenKind::key) return tl::unexpected(invalid_type(c, "variant identifier"));
    } else if (t.kind != TokenKind::string) {
      return tl::unexpected(invalid_type(c, "variant identifier"));
    }
    const std::string_view text = word.text(word.peek());
    if (auto e = decl.find(text)) {
      v = *e;
    } else if (decl.has_fallback) {
      v = decl.fallback;
    } else {
      return tl::unexpected(
          Error(fmt::format("unknown variant `{}`, expected {}", text, variant_list(decl.names.data(), decl.names.size()))));
    }
    if (unit_object) {
      word.advance();
      if (word.kind() != TokenKind::null) return tl::unexpected(invalid_type(word, "unit variant"));
      word.advance();
      if (word.kind() != TokenKind::end_object) return tl::unexpected(Error("invalid length 2, expected map with a single key"));
      word.advance();
      c = word;
      return {};
    }
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, RawJson>) {
    // Any value: the layer's own reading.
    return read_value(c, v);
  } else if constexpr (NamedRecord<T>) {
    return read_record(c, v);
  } else if constexpr (requires { typename T::value_type; v.emplace_back(); }) {
    if (t.kind != TokenKind::begin_array) return tl::unexpected(invalid_type(c, "a sequence"));
    c.advance();
    v.clear();
    while (c.kind() != TokenKind::end_array) {
      if (auto r = read_arg(c, v.emplace_back()); !r) return r;
    }
  } else {
    static_assert(sizeof(T) == 0, "no argument reading for this member type");
  }
  c.advance();
  return {};
}

// Whether a field may be missing, and whether null stands for missing.
template <class F>
constexpr bool may_default() {
  return !std::is_same_v<decltype(F::in), Required>;
}
template <class F>
constexpr bool refuses_null() {
  return F::optional_member && detail::has_default<F>();
}

template <class F, class T>
Result<void> read_one_field(Cursor& c, const F& f, T& out) {
  if constexpr (may_default<F>() && !refuses_null<F>()) {
    if (c.kind() == TokenKind::null) {
      c.advance();
      detail::set_absent_value(f, out);
      return {};
    }
  }
  if constexpr (refuses_null<F>()) {
    // The member is a std::optional; null is not one of its values here.
    if (c.kind() == TokenKind::null) {
      return tl::unexpected(invalid_type(c, expected_name<typename F::member_type::value_type>()));
    }
  }
  return read_arg(c, f.acc.get(out));
}

// A record read both from a command's arguments and elsewhere may declare its
// argument fields apart (json_arg_fields), in the order the array form takes.
template <class T>
auto arg_fields() {
  if constexpr (requires { T::json_arg_fields(); }) {
    return T::json_arg_fields();
  } else {
    return T::json_fields();
  }
}

template <NamedRecord T>
Result<void> read_record(Cursor& c, T& out) {
  const auto decl = arg_fields<T>();
  constexpr std::size_t n = decltype(decl)::size;
  const Token& t = c.peek();
  if (t.kind == TokenKind::null && null_as_empty<T>()) {
    out = T{};
    c.advance();
    return {};
  }
  if (t.kind == TokenKind::begin_array) {
    c.advance();
    std::size_t count = 0;
    Result<void> r;
    bool all_default = true;
    std::apply([&](const auto&... f) {
      (void)(([&] {
               if (c.kind() == TokenKind::end_array) {
                 if (!may_default<std::remove_cvref_t<decltype(f)>>()) all_default = false;
                 detail::set_absent_value(f, out);
                 return true;
               }
               ++count;
               r = read_one_field(c, f, out);
               return static_cast<bool>(r);
             }()) && ...);
    }, decl.list);
    if (!r) return r;
    if (count < n && !all_default) {
      return tl::unexpected(
          Error(fmt::format("invalid length {}, expected struct {} with {} elements", count, record_name<T>(), n)));
    }
    if (c.kind() != TokenKind::end_array) {
      // Count the whole array for the message.
      Cursor rest = c;
      while (rest.kind() != TokenKind::end_array) {
        if (auto s = rest.skip_value(); !s) return s;
        ++count;
      }
      return tl::unexpected(Error(fmt::format("invalid length {}, expected fewer elements in array", count)));
    }
    c.advance();
    return {};
  }
  if (t.kind != TokenKind::begin_object) return tl::unexpected(invalid_type(c, fmt::format("struct {}", record_name<T>())));
  c.advance();
  std::array<std::string_view, n> names{};
  std::apply([&](const auto&... f) {
    std::size_t i = 0;
    ((names[i++] = f.name), ...);
  }, decl.list);
  std::array<bool, n + 1> seen{};
  while (c.kind() != TokenKind::end_object) {
    const std::string_view key = c.text(c.peek());
    std::size_t i = 0;
    while (i < n && names[i] != key) ++i;
    c.advance();
    if (i == n) {
      if (auto r = c.skip_value(); !r) return r;
      continue;
    }
    if (seen[i]) return tl::unexpected(Error(fmt::format("duplicate field `{}`", key)));
    seen[i] = true;
    if constexpr (n > 0) {
      auto r = detail::visit_at(decl.list, i, [&](const auto& f) { return read_one_field(c, f, out); });
      if (!r) return r;
    }
  }
  c.advance();
  Result<void> r;
  std::apply([&](const auto&... f) {
    std::size_t i = 0;
    (void)(([&] {
             if (seen[i++]) return true;
             if constexpr (may_default<std::remove_cvref_t<decltype(f)>>()) {
               detail::set_absent_value(f, out);
               return true;
             } else {
               r = tl::unexpected(Error(fmt::format("missing field `{}`", f.name)));
               return false;
             }
           }()) && ...);
  }, decl.list);
  return r;
}

}  // namespace args_detail

// Reads the value at `c` (a command's `args`, already a parsed value) as T.
template <args_detail::NamedRecord T>
[[nodiscard]] Result<T> read_args(Cursor c) {
  T out{};
  if (auto r = args_detail::read_record(c, out); !r) return tl::unexpected(std::move(r.error()));
  return out;
}

}  // namespace tova::json
