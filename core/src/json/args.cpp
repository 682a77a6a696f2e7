#include "core/src/json/args.h"

namespace tova::json::args_detail {

namespace {

// A string as the fault texts quote it: in double quotes, with \" \\ \n \r \t
// and other control bytes as \u{1f}.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string describe(const Cursor& c) {
  const Token& t = c.peek();
  switch (t.kind) {
    case TokenKind::null: return "null";
    case TokenKind::boolean: return t.flag ? "boolean `true`" : "boolean `false`";
    case TokenKind::negative: return fmt::format("integer `{}`", t.i);
    case TokenKind::unsigned_: return fmt::format("integer `{}`", t.u);
    case TokenKind::floating: return fmt::format("floating point `{}`", c.text(t));
    case TokenKind::string: return fmt::format("string {}", quoted(c.text(t)));
    case TokenKind::begin_array: return "sequence";
    case TokenKind::begin_object: return "map";
    default: return "unexpected input";
  }
}

Error invalid_type(const Cursor& c, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(c), expected));
}

Error invalid_integer(const Cursor& c, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(c), expected));
}

std::string variant_list(const std::string_view* names, std::size_t n) {
  if (n == 0) return "no variants";
  if (n == 1) return fmt::format("`{}`", names[0]);
  if (n == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

float to_f32(double d) {
  // Beyond the largest float by half a unit in the last place a cast is
  // undefined; such a value is too large for the type and becomes infinite.
  constexpr double overflow = 0x1.ffffffp127;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(d) >= overflow) return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
  if (std::fabs(d) > std::numeric_limits<float>::max()) {
    return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(d > 0 ? 1 : -1));
  }
  return static_cast<float>(d);
}

}  // namespace tova::json::args_detail
