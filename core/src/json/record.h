#pragma once

// Records as JSON: declare a record's fields once and read and write it from
// that one declaration, so that reader and writer can never drift apart.
//
// A record declares its fields in a static member function `json_fields()`, in
// the order in which they are written, each with its JSON name and the member
// that holds it, and with presence marks where the defaults do not fit:
//
//   struct Presence {
//     std::uint16_t id = 0;
//     std::optional<Spot> at;
//     bool lost = false;
//
//     static auto json_fields() {
//       using namespace json;
//       return fields(field("id", &Presence::id),              // always / required
//                     field("at", &Presence::at),              // if set / optional
//                     field("lost", &Presence::lost).if_true());  // if true / default false
//     }
//   };
//
//   Result<Presence> p = json::parse<Presence>(text);        // strict reading
//   std::string text = json::to_text(p);                     // {"id":3,"at":{...}}
//   json::to_text(p, json::pretty_form);                     // settings.json style
//
// Names are kept as string views: give string literals. The declaration function
// is called on every read and write, so it should build nothing costly (marks
// holding a std::vector or std::string default, say).
//
// Default marks by member type: a std::optional member is written only when set
// and may be absent or null on input; any other member is always written and
// required on input. Marks change that; each writing mark also implies the
// matching reading default (what is left out reads back as the value it stood
// for) unless a reading mark is given explicitly:
//
//   writing                                   implied reading
//   .always()       written every time        required (optional for std::optional)
//   .if_set()       optional: when it has a value            optional
//   .or_null()      optional: always, null when empty        optional
//   .if_true()      bool: only when true                     default false
//   .if_not_zero()  number: only when not 0                  default 0
//   .if_any()       list or map: only when not empty         default empty
//   .unless(v)      only when not equal to v                 default v
//
//   reading
//   .required()     must be present; a missing one is an error naming it
//   .optional()     std::optional only: absent or null means no value
//   .default_to(v)  may be absent, meaning v; null is an error
//   .default_init() may be absent, meaning T{} (false, 0, empty); null is an error
//
//   others
//   .clip(n)        text: written cut to at most n bytes of escaped JSON string
//                   content, on a character boundary (keeps a body within a size
//                   limit); reading is not limited
//   .lenient()      a value that is well-formed JSON but does not read as the
//                   field (wrong type, out of range, ...) takes the field's
//                   default instead of failing the whole record
//
// Reading rules, the same for every record of the program:
//   - the value must be an object; keys are compared exactly;
//   - a key the record does not declare is skipped with its value, whatever it
//     holds, and may repeat; a declared key that occurs twice is an error;
//   - after the object, every missing required field is an error (the first in
//     declaration order is named), the others take their absent value;
//   - integers only where an integer type is read, range-checked per type (no
//     fraction, no exponent: 3.0 is not a u16); floats accept integers; bools are
//     true or false only; strings are strings; null only where optional;
//   - enumerations by exact name (see below);
//   - nesting deeper than 128 levels and anything but white space after the
//     value are errors; so is a byte-order mark.
// Any error rejects the whole text: parse returns an Error whose message names
// the path ("members[2].at.d: unknown name ...") and nothing of the value.
//
// Tuple records are written as fixed-length arrays; declare `json_items()`
// instead of (or beside) `json_fields()`:
//
//   struct JbEntry {
//     std::uint16_t source_id = 0; ...
//     static auto json_items() {
//       using namespace json;
//       return items(item(&JbEntry::source_id), item(&JbEntry::raw_target), ...);
//     }
//   };
//
// An array must have exactly that many elements; a std::optional item is written
// as null when empty. item(&A::b, &B::c) reaches into a nested member. A record
// with both declarations is written as the array and read from either form.
//
// Enumerations are read and written by name. Declare the names, in the order of
// the enumerators (which must count 0, 1, 2, ...), with a constexpr function
// `json_enum` found beside the enumeration:
//
//   enum class Facing : std::uint8_t { up, down, left, right };
//   constexpr auto json_enum(Facing) { return json::enum_names<Facing>("up", "down", "left", "right"); }
//
// An unknown name is an error listing the names, unless the declaration maps it
// to a value: `json::enum_names<ClickSound>(...).unknown_as(ClickSound::unknown)`.
//
// Other member types: bool, all integer types, float (by the writer's FloatWidth)
// and double, std::string, std::optional, std::vector, std::array (a fixed-length
// array), std::pair (an array of two elements, first then second), std::map keyed by text or by an integer (written as its decimal text),
// RawJson (any value, kept as its compact text) and, with value.h, nlohmann::json.
// A type of your own that is none of these gets a codec:
//
//   template <> struct tova::json::Codec<TimePoint> {
//     static Result<void> read(Cursor& c, TimePoint& v);  // consume exactly one value
//     static void write(Writer& w, const TimePoint& v);    // write exactly one value
//   };
//
// Envelopes: a message whose own members stand beside a record's fields (a
// "type" tag next to the fields, say) writes them with write_fields into an open
// object and reads them with read_fields(cursor, record, "type"), which treats
// the tag as a defined name (it may not repeat) and leaves it to the caller. A
// Cursor copy can look ahead for the tag first (reader.h).
//
// Output forms (writer.h): compact_form (declaration order, no blanks),
// pretty_form (settings.json) and value_form (sorted keys, f32 widened to f64, for
// the state snapshot) are options of the writer; the declarations do not change.
//
// Threads: everything here is a pure function of its input. [any-thread]

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/error.h"
#include "core/src/json/reader.h"
#include "core/src/json/writer.h"

namespace tova::json {

// ----------------------------------------------------------------------------
// Values of any type: one codec per type.

// The codec of a type: `static Result<void> read(Cursor&, T&)` and
// `static void write(Writer&, const T&)`. Specialise it for types of your own.
template <class T>
struct Codec;

template <class T>
[[nodiscard]] Result<void> read_value(Cursor& c, T& v) {
  return Codec<T>::read(c, v);
}

template <class T>
void write_value(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Any JSON value kept as compact JSON text (numbers keep their original digits);
// written back as it is, also inside pretty output. An empty text is written as
// null. Useful to read a part whose type depends on a member that may come later
// (read it as RawJson, then parse the text as the right record).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
inline constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

inline Result<void> fail_at(const Cursor& c, std::string_view what) { return tl::unexpected(c.error(what)); }
inline Result<void> type_error(const Cursor& c, std::string_view expected) {
  return tl::unexpected(c.type_error(expected));
}

}  // namespace detail

// ----------------------------------------------------------------------------
// Enumerations.

template <class E, std::size_t N>
struct EnumNames {
  std::array<std::string_view, N> names;
  bool has_fallback = false;
  E fallback{};

  // Unknown names read as `e` instead of failing.
  constexpr EnumNames unknown_as(E e) const {
    EnumNames copy = *this;
    copy.has_fallback = true;
    copy.fallback = e;
    return copy;
  }
  constexpr std::string_view name(E e) const {
    const auto i = static_cast<std::size_t>(e);
    return i < N ? names[i] : std::string_view{};
  }
  constexpr std::optional<E> find(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
  }
};

template <class E, class... S>
constexpr EnumNames<E, sizeof...(S)> enum_names(S... names) {
  return EnumNames<E, sizeof...(S)>{{std::string_view(names)...}};
}

template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires(E e) { json_enum(e); };

template <DeclaredEnum E>
constexpr auto enum_declaration() {
  return json_enum(E{});
}

// The name of an enumerator ("" for a value outside the declaration).
template <DeclaredEnum E>
constexpr std::string_view enum_name(E e) {
  return enum_declaration<E>().name(e);
}

// "unknown name "x", expected one of "a", "b", "c"".
template <DeclaredEnum E>
std::string unknown_name_message(std::string_view text) {
  std::string list;
  for (auto n : enum_declaration<E>().names) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\"", n);
  }
  return fmt::format("unknown name \"{}\", expected one of {}", text, list);
}

// The enumerator of a name, by the declaration's rule for unknown names.
template <DeclaredEnum E>
Result<E> enum_from_name(std::string_view text) {
  constexpr auto decl = enum_declaration<E>();
  if (auto e = decl.find(text)) return *e;
  if (decl.has_fallback) return decl.fallback;
  return tl::unexpected(Error(unknown_name_message<E>(text)));
}

template <DeclaredEnum E>
struct Codec<E> {
  static Result<void> read(Cursor& c, E& v) {
    if (c.kind() != TokenKind::string) return detail::type_error(c, "a name");
    const std::string_view text = c.text(c.peek());
    constexpr auto decl = enum_declaration<E>();
    if (auto e = decl.find(text)) {
      v = *e;
    } else if (decl.has_fallback) {
      v = decl.fallback;
    } else {
      return detail::fail_at(c, unknown_name_message<E>(text));
    }
    c.advance();
    return {};
  }
  static void write(Writer& w, const E& v) { w.string(enum_name(v)); }
};

// ----------------------------------------------------------------------------
// Field declarations.

// How a member is reached from its record.
template <class Owner, class M>
struct MemberRef {
  using owner_type = Owner;
  using member_type = M;
  M Owner::*ptr;
  constexpr M& get(Owner& o) const { return o.*ptr; }
  constexpr const M& get(const Owner& o) const { return o.*ptr; }
};

template <class Owner, class Mid, class M>
struct MemberPath {
  using owner_type = Owner;
  using member_type = M;
  Mid Owner::*outer;
  M Mid::*inner;
  constexpr M& get(Owner& o) const { return (o.*outer).*inner; }
  constexpr const M& get(const Owner& o) const { return (o.*outer).*inner; }
};

// Writing rules.
struct Always {};
struct IfSet {};
struct OrNull {};
struct IfAny {};
template <class M>
struct Unless {
  M value;
};

// Reading rules.
struct Required {};
struct Optional {};
struct DefaultInit {};
template <class M>
struct DefaultTo {
  M value;
};

template <class Acc, class Out, class In, bool ExplicitIn>
struct Field {
  using owner_type = typename Acc::owner_type;
  using member_type = typename Acc::member_type;
  using M = member_type;
  static constexpr bool optional_member = detail::is_optional_v<M>;

  std::string_view name;
  Acc acc;
  Out out{};
  In in{};
  std::size_t clip_bytes = std::numeric_limits<std::size_t>::max();
  bool lenient_value = false;

  constexpr auto always() const { return with_out(Always{}); }
  constexpr auto if_set() const {
    static_assert(optional_member, "if_set needs a std::optional member");
    return with_out(IfSet{});
  }
  constexpr auto or_null() const {
    static_assert(optional_member, "or_null needs a std::optional member");
    return with_out(OrNull{});
  }
  constexpr auto if_true() const {
    static_assert(std::is_same_v<M, bool>, "if_true needs a bool member");
    return with_out(Unless<M>{false});
  }
  constexpr auto if_not_zero() const {
    static_assert(std::is_arithmetic_v<M>, "if_not_zero needs a number member");
    return with_out(Unless<M>{M{}});
  }
  constexpr auto if_any() const {
    static_assert(requires(const M& m) { m.empty(); }, "if_any needs a list or map member");
    return with_out(IfAny{});
  }
  template <class V>
  constexpr auto unless(V v) const {
    return with_out(Unless<M>{M(std::move(v))});
  }

  constexpr auto required() const { return with_in(Required{}); }
  constexpr auto optional() const {
    static_assert(optional_member, "optional needs a std::optional member");
    return with_in(Optional{});
  }
  template <class V>
  constexpr auto default_to(V v) const {
    return with_in(DefaultTo<M>{M(std::move(v))});
  }
  constexpr auto default_init() const { return with_in(DefaultInit{}); }

  constexpr Field clip(std::size_t max_bytes) const {
    Field f = *this;
    f.clip_bytes = max_bytes;
    return f;
  }
  constexpr Field lenient() const {
    static_assert(!std::is_same_v<In, Required> && !std::is_same_v<In, Optional>,
                  "lenient needs a default to fall back on");
    Field f = *this;
    f.lenient_value = true;
    return f;
  }

 private:
  template <class O>
  static constexpr auto implied_in(const O& o) {
    if constexpr (std::is_same_v<O, IfAny>) {
      return DefaultInit{};
    } else if constexpr (requires { o.value; }) {
      return DefaultTo<M>{o.value};
    } else if constexpr (optional_member) {
      return Optional{};
    } else {
      return Required{};
    }
  }
  template <class O>
  constexpr auto with_out(O o) const {
    if constexpr (ExplicitIn) {
      return Field<Acc, O, In, true>{name, acc, std::move(o), in, clip_bytes, lenient_value};
    } else {
      auto i = implied_in(o);
      return Field<Acc, O, decltype(i), false>{name, acc, std::move(o), std::move(i), clip_bytes, lenient_value};
    }
  }
  template <class I>
  constexpr auto with_in(I i) const {
    return Field<Acc, Out, I, true>{name, acc, out, std::move(i), clip_bytes, lenient_value};
  }
};

template <class Owner, class M>
constexpr auto field(std::string_view name, M Owner::*member) {
  using Acc = MemberRef<Owner, M>;
  if constexpr (detail::is_optional_v<M>) {
    return Field<Acc, IfSet, Optional, false>{name, Acc{member}};
  } else {
    return Field<Acc, Always, Required, false>{name, Acc{member}};
  }
}

template <class Owner, class Mid, class M>
constexpr auto field(std::string_view name, Mid Owner::*outer, M Mid::*inner) {
  using Acc = MemberPath<Owner, Mid, M>;
  if constexpr (detail::is_optional_v<M>) {
    return Field<Acc, IfSet, Optional, false>{name, Acc{outer, inner}};
  } else {
    return Field<Acc, Always, Required, false>{name, Acc{outer, inner}};
  }
}

// A member worked out from the record as it is written, for a value whose JSON
// form is not the member's own (a flag written as one of two names, two members
// that together make one optional value). `get` takes the record and returns
// the value to write; the marks apply to that value. Write only: a record that
// declares one cannot be read.
//
//   computed<Snapshot>("mode", [](const Snapshot& s) { return std::string(s.production ? "production" : "dev"); })
template <class Owner, class Get>
struct Computed {
  using owner_type = Owner;
  using member_type = std::remove_cvref_t<std::invoke_result_t<const Get&, const Owner&>>;
  Get fn;
  constexpr member_type get(const Owner& o) const { return fn(o); }
};

template <class Owner, class Get>
constexpr auto computed(std::string_view name, Get get) {
  using Acc = Computed<Owner, Get>;
  if constexpr (detail::is_optional_v<typename Acc::member_type>) {
    return Field<Acc, IfSet, Optional, false>{name, Acc{get}};
  } else {
    return Field<Acc, Always, Required, false>{name, Acc{get}};
  }
}

// One element of a tuple record (no name; always present).
template <class Owner, class M>
constexpr auto item(M Owner::*member) {
  return field(std::string_view{}, member);
}
template <class Owner, class Mid, class M>
constexpr auto item(Mid Owner::*outer, M Mid::*inner) {
  return field(std::string_view{}, outer, inner);
}

template <class... F>
struct Fields {
  std::tuple<F...> list;
  static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
constexpr Fields<F...> fields(F... f) {
  return Fields<F...>{std::tuple<F...>{std::move(f)...}};
}

template <class... F>
struct Items {
  std::tuple<F...> list;
  static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
constexpr Items<F...> items(F... f) {
  return Items<F...>{std::tuple<F...>{std::move(f)...}};
}

template <class T>
concept ObjectRecord = requires { T::json_fields(); };
template <class T>
concept TupleRecord = requires { T::json_items(); };
template <class T>
concept Record = ObjectRecord<T> || TupleRecord<T>;

// ----------------------------------------------------------------------------
// Reading and writing declared fields.

namespace detail {

// Calls fn(std::get<i>(t)) for a run-time index i.
template <class Tuple, class Fn>
auto visit_at(const Tuple& t, std::size_t i, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using R = decltype(fn(std::get<0>(t)));
    if constexpr (std::is_void_v<R>) {
      (void)((I == i ? (fn(std::get<I>(t)), true) : false) || ...);
    } else {
      R r{};
      (void)((I == i ? (r = fn(std::get<I>(t)), true) : false) || ...);
      return r;
    }
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class F>
constexpr bool has_default() {
  using In = decltype(F::in);
  return !std::is_same_v<In, Required> && !std::is_same_v<In, Optional>;
}

template <class F, class T>
void set_absent_value(const F& f, T& out) {
  auto& m = f.acc.get(out);
  using In = decltype(f.in);
  if constexpr (std::is_same_v<In, Optional>) {
    m.reset();
  } else if constexpr (std::is_same_v<In, DefaultInit>) {
    m = typename F::member_type{};
  } else if constexpr (!std::is_same_v<In, Required>) {
    m = f.in.value;
  }
}

template <class F, class T>
Result<void> read_field(Cursor& c, const F& f, T& out) {
  auto& m = f.acc.get(out);
  // Null stands for "no value" only where the field is optional: a defaulted
  // field must be given a real value when it is present.
  if constexpr (F::optional_member && has_default<F>()) {
    if (c.kind() == TokenKind::null) return type_error(c, "a value other than null");
  }
  if (!f.lenient_value) return read_value(c, m);
  const std::size_t at = c.position();
  if (auto r = read_value(c, m); r) return r;
  c.rewind(at);
  if (auto r = c.skip_value(); !r) return r;  // malformed JSON still fails
  if constexpr (has_default<F>()) set_absent_value(f, out);
  return {};
}

template <class F, class T>
Result<void> absent_field(Cursor& c, const F& f, T& out) {
  using In = decltype(f.in);
  if constexpr (std::is_same_v<In, Required>) {
    return fail_at(c, fmt::format("missing field \"{}\"", f.name));
  } else {
    set_absent_value(f, out);
    return {};
  }
}

template <class F, class M>
bool should_write(const F& f, const M& m) {
  using Out = decltype(f.out);
  if constexpr (std::is_same_v<Out, IfSet>) {
    return m.has_value();
  } else if constexpr (std::is_same_v<Out, IfAny>) {
    return !m.empty();
  } else if constexpr (std::is_same_v<Out, Always> || std::is_same_v<Out, OrNull>) {
    return true;
  } else {
    return !(m == f.out.value);
  }
}

template <class F, class M>
void write_member(Writer& w, const F& f, const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    w.string(m, f.clip_bytes);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (m) {
      w.string(*m, f.clip_bytes);
    } else {
      w.null();
    }
  } else {
    write_value(w, m);
  }
}

template <class F, class T>
void write_field(Writer& w, const F& f, const T& v) {
  const auto& m = f.acc.get(v);
  if (!should_write(f, m)) return;
  w.key(f.name);
  write_member(w, f, m);
}

// Order of a declaration's fields by name, bytewise; computed once per record.
template <class T, class Decl>
const auto& sorted_order(const Decl& decl) {
  static const auto order = [&] {
    std::array<std::size_t, Decl::size> idx{};
    std::array<std::string_view, Decl::size> names{};
    for (std::size_t i = 0; i < Decl::size; ++i) idx[i] = i;
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      ((names[i++] = f.name), ...);
    }, decl.list);
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return idx;
  }();
  return order;
}

}  // namespace detail

// Writes the fields of `v` into the object the writer has open (for messages
// that put members of their own beside a record's fields).
template <ObjectRecord T>
void write_fields(Writer& w, const T& v) {
  const auto decl = T::json_fields();
  if constexpr (decltype(decl)::size == 0) {
    return;
  } else if (w.options().key_order == KeyOrder::sorted) {
    for (std::size_t i : detail::sorted_order<T>(decl)) {
      detail::visit_at(decl.list, i, [&](const auto& f) { detail::write_field(w, f, v); });
    }
  } else {
    std::apply([&](const auto&... f) { (detail::write_field(w, f, v), ...); }, decl.list);
  }
}

// Reads the object at the cursor as the fields of `out`. `also_defined` names one
// more member that the caller reads itself (a message's "type"): it is skipped
// here, but counts as defined, so that it may not occur twice.
template <ObjectRecord T>
[[nodiscard]] Result<void> read_fields(Cursor& c, T& out, std::string_view also_defined = {}) {
  if (c.kind() != TokenKind::begin_object) return detail::type_error(c, "an object");
  c.advance();
  const auto decl = T::json_fields();
  constexpr std::size_t n = decltype(decl)::size;
  std::array<std::string_view, n> names{};
  std::apply([&](const auto&... f) {
    std::size_t i = 0;
    ((names[i++] = f.name), ...);
  }, decl.list);

  std::bitset<n + 1> seen;  // bit n stands for also_defined
  for (;;) {
    const Token& t = c.peek();
    if (t.kind == TokenKind::end_object) {
      c.advance();
      break;
    }
    if (t.kind != TokenKind::key) return detail::type_error(c, "a key");
    const std::string_view key = c.text(t);
    std::size_t i = 0;
    while (i < n && names[i] != key) ++i;
    if (i == n && (also_defined.empty() || key != also_defined)) {
      c.advance();
      if (auto r = c.skip_value(); !r) return r;
      continue;
    }
    if (seen[i]) return detail::fail_at(c, fmt::format("duplicate field \"{}\"", key));
    seen[i] = true;
    c.advance();
    if (i == n) {
      if (auto r = c.skip_value(); !r) return r;
      continue;
    }
    if constexpr (n > 0) {
      PathScope scope(c, key);
      auto r = detail::visit_at(decl.list, i, [&](const auto& f) { return detail::read_field(c, f, out); });
      if (!r) return r;
    }
  }
  Result<void> r;
  std::apply([&](const auto&... f) {
    std::size_t i = 0;
    (void)((seen[i++] || (r = detail::absent_field(c, f, out))) && ...);
  }, decl.list);
  return r;
}

template <TupleRecord T>
void write_items(Writer& w, const T& v) {
  const auto decl = T::json_items();
  w.begin_array();
  std::apply([&](const auto&... f) { (detail::write_member(w, f, f.acc.get(v)), ...); }, decl.list);
  w.end_array();
}

template <TupleRecord T>
[[nodiscard]] Result<void> read_items(Cursor& c, T& out) {
  const auto decl = T::json_items();
  constexpr std::size_t n = decltype(decl)::size;
  if (c.kind() != TokenKind::begin_array) return detail::type_error(c, fmt::format("an array of {} elements", n));
  c.advance();
  Result<void> r;
  std::size_t i = 0;
  std::apply([&](const auto&... f) {
    (void)((([&] {
              if (c.kind() == TokenKind::end_array) {
                r = detail::fail_at(c, fmt::format("expected an array of {} elements, found {}", n, i));
                return false;
              }
              PathScope scope(c, i++);
              r = read_value(c, f.acc.get(out));
              return static_cast<bool>(r);
            }()) && ...));
  }, decl.list);
  if (!r) return r;
  if (c.kind() != TokenKind::end_array) {
    if (c.kind() == TokenKind::error) return tl::unexpected(c.syntax_error());
    return detail::fail_at(c, fmt::format("expected an array of {} elements, found more", n));
  }
  c.advance();
  return {};
}

template <Record T>
struct Codec<T> {
  static Result<void> read(Cursor& c, T& v) {
    if constexpr (ObjectRecord<T> && TupleRecord<T>) {
      if (c.kind() == TokenKind::begin_array) return read_items(c, v);
      if (c.kind() != TokenKind::begin_object) {
        return detail::type_error(c, fmt::format("an object or an array of {} elements", decltype(T::json_items())::size));
      }
      return read_fields(c, v);
    } else if constexpr (TupleRecord<T>) {
      return read_items(c, v);
    } else {
      return read_fields(c, v);
    }
  }
  static void write(Writer& w, const T& v) {
    if constexpr (TupleRecord<T>) {
      write_items(w, v);
    } else {
      w.begin_object();
      write_fields(w, v);
      w.end_object();
    }
  }
};

// ----------------------------------------------------------------------------
// Built-in codecs.

template <>
struct Codec<bool> {
  static Result<void> read(Cursor& c, bool& v) {
    if (c.kind() != TokenKind::boolean) return detail::type_error(c, "true or false");
    v = c.peek().flag;
    c.advance();
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
  static Result<void> read(Cursor& c, I& v) {
    const Token& t = c.peek();
    if (t.kind == TokenKind::unsigned_) {
      if (t.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        v = static_cast<I>(t.u);
        c.advance();
        return {};
      }
    } else if constexpr (std::is_signed_v<I>) {
      if (t.kind == TokenKind::negative && t.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        v = static_cast<I>(t.i);
        c.advance();
        return {};
      }
    }
    return detail::type_error(c, detail::integer_name<I>());
  }
  static void write(Writer& w, I v) { w.integer(v); }
};

namespace detail {
// A double read into a float, or nothing when it lies beyond the float's range: a
// number that would round to infinity is refused like an integer out of range
// (infinity is written as null and could not be read back). Values between the
// largest float and the rounding midpoint above it read as the largest float; the
// writer's own text for it, 3.4028235e38, is such a value.
inline std::optional<float> narrow_to_float(double d) {
  constexpr double largest = std::numeric_limits<float>::max();
  constexpr double overflow = 0x1.ffffffp127;  // largest + half a unit in the last place
  if (!(std::fabs(d) < overflow)) return std::nullopt;
  if (std::fabs(d) > largest) return static_cast<float>(std::copysign(largest, d));
  return static_cast<float>(d);
}
}  // namespace detail

template <std::floating_point F>
struct Codec<F> {
  static Result<void> read(Cursor& c, F& v) {
    const Token& t = c.peek();
    double d = 0;
    switch (t.kind) {
      case TokenKind::unsigned_: d = static_cast<double>(t.u); break;
      case TokenKind::negative: d = static_cast<double>(t.i); break;
      case TokenKind::floating: d = t.f; break;
      default: return detail::type_error(c, sizeof(F) == 4 ? "f32" : "f64");
    }
    if constexpr (sizeof(F) == sizeof(float)) {
      const auto f = detail::narrow_to_float(d);
      if (!f) return detail::type_error(c, "f32");
      v = *f;
    } else {
      v = static_cast<F>(d);
    }
    c.advance();
    return {};
  }
  static void write(Writer& w, F v) {
    if constexpr (sizeof(F) == sizeof(float)) {
      w.number(static_cast<float>(v));
    } else {
      w.number(static_cast<double>(v));
    }
  }
};

template <>
struct Codec<std::string> {
  static Result<void> read(Cursor& c, std::string& v) {
    if (c.kind() != TokenKind::string) return detail::type_error(c, "a string");
    v.assign(c.text(c.peek()));
    c.advance();
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<void> read(Cursor& c, std::optional<T>& v) {
    if (c.kind() == TokenKind::null) {
      v.reset();
      c.advance();
      return {};
    }
    if (!v) v.emplace();
    return read_value(c, *v);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      write_value(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static Result<void> read(Cursor& c, std::vector<T, A>& v) {
    if (c.kind() != TokenKind::begin_array) return detail::type_error(c, "an array");
    c.advance();
    v.clear();
    for (std::size_t i = 0; c.kind() != TokenKind::end_array; ++i) {
      if (c.kind() == TokenKind::error) return tl::unexpected(c.syntax_error());
      PathScope scope(c, i);
      if (auto r = read_value(c, v.emplace_back()); !r) return r;
    }
    c.advance();
    return {};
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Result<void> read(Cursor& c, std::array<T, N>& v) {
    if (c.kind() != TokenKind::begin_array) return detail::type_error(c, fmt::format("an array of {} elements", N));
    c.advance();
    for (std::size_t i = 0; i < N; ++i) {
      if (c.kind() == TokenKind::end_array) {
        return detail::fail_at(c, fmt::format("expected an array of {} elements, found {}", N, i));
      }
      PathScope scope(c, i);
      if (auto r = read_value(c, v[i]); !r) return r;
    }
    if (c.kind() == TokenKind::error) return tl::unexpected(c.syntax_error());
    if (c.kind() != TokenKind::end_array) {
      return detail::fail_at(c, fmt::format("expected an array of {} elements, found more", N));
    }
    c.advance();
    return {};
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  }
};

// A pair is an array of exactly two elements: first, then second.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Result<void> read(Cursor& c, std::pair<A, B>& v) {
    if (c.kind() != TokenKind::begin_array) return detail::type_error(c, "an array of 2 elements");
    c.advance();
    for (std::size_t i = 0; i < 2; ++i) {
      if (c.kind() == TokenKind::end_array) {
        return detail::fail_at(c, fmt::format("expected an array of 2 elements, found {}", i));
      }
      PathScope scope(c, i);
      if (auto r = i == 0 ? read_value(c, v.first) : read_value(c, v.second); !r) return r;
    }
    if (c.kind() == TokenKind::error) return tl::unexpected(c.syntax_error());
    if (c.kind() != TokenKind::end_array) return detail::fail_at(c, "expected an array of 2 elements, found more");
    c.advance();
    return {};
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    write_value(w, v.first);
    write_value(w, v.second);
    w.end_array();
  }
};

// Maps are JSON objects. Keys are text, or integers written as decimal text. A
// key given twice is an error, as for record fields.
template <class K, class V, class Cmp, class A>
  requires(std::same_as<K, std::string> || (std::integral<K> && !std::same_as<K, bool>))
struct Codec<std::map<K, V, Cmp, A>> {
  using Map = std::map<K, V, Cmp, A>;

  static Result<void> read(Cursor& c, Map& m) {
    if (c.kind() != TokenKind::begin_object) return detail::type_error(c, "an object");
    c.advance();
    m.clear();
    for (;;) {
      const Token& t = c.peek();
      if (t.kind == TokenKind::end_object) break;
      if (t.kind != TokenKind::key) return detail::type_error(c, "a key");
      const std::string_view text = c.text(t);
      K key{};
      if constexpr (std::same_as<K, std::string>) {
        key.assign(text);
      } else {
        const auto r = std::from_chars(text.data(), text.data() + text.size(), key);
        if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || text.empty() ||
            (text.size() > 1 && text[0] == '0')) {
          return detail::fail_at(c, fmt::format("expected a {} key, found \"{}\"", detail::integer_name<K>(), text));
        }
      }
      auto [it, fresh] = m.try_emplace(std::move(key));
      if (!fresh) return detail::fail_at(c, fmt::format("duplicate key \"{}\"", text));
      c.advance();
      PathScope scope(c, text);
      if (auto r = read_value(c, it->second); !r) return r;
    }
    c.advance();
    return {};
  }

  static void write(Writer& w, const Map& m) {
    w.begin_object();
    if constexpr (std::same_as<K, std::string>) {
      for (const auto& [k, v] : m) {
        w.key(k);
        write_value(w, v);
      }
    } else {
      if (w.options().key_order == KeyOrder::sorted) {
        // Keys sort by their text: member 10 before member 9.
        std::vector<std::pair<std::string, const V*>> entries;
        entries.reserve(m.size());
        for (const auto& [k, v] : m) entries.emplace_back(fmt::format("{}", k), &v);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [k, v] : entries) {
          w.key(k);
          write_value(w, *v);
        }
      } else {
        for (const auto& [k, v] : m) {
          w.key(fmt::format("{}", k));
          write_value(w, v);
        }
      }
    }
    w.end_object();
  }
};

template <>
struct Codec<RawJson> {
  static Result<void> read(Cursor& c, RawJson& v);
  static void write(Writer& w, const RawJson& v);
};

// ----------------------------------------------------------------------------
// Whole texts.

// Reads `text` as one T into `out`. On failure `out` may hold a part of the
// value; use parse for all-or-nothing.
template <class T>
[[nodiscard]] Result<void> parse_into(std::string_view text, T& out, ReadLimits limits = {}) {
  const Document doc = Document::parse(text, limits);
  // Nothing is built from a text over its budget: the value read up to the
  // fault would cost what the budget is there to prevent.
  if (doc.over_budget()) return tl::unexpected(Error(doc.error()));
  Cursor c(doc);
  if (auto r = read_value(c, out); !r) return r;
  return c.finish();
}

template <class T>
[[nodiscard]] Result<T> parse(std::string_view text, ReadLimits limits = {}) {
  T out{};
  if (auto r = parse_into(text, out, limits); !r) return tl::unexpected(std::move(r.error()));
  return out;
}

template <class T>
void append_text(std::string& out, const T& v, WriteOptions options = compact_form) {
  Writer w(out, options);
  write_value(w, v);
}

template <class T>
[[nodiscard]] std::string to_text(const T& v, WriteOptions options = compact_form) {
  std::string out;
  append_text(out, v, options);
  return out;
}

}  // namespace tova::json
