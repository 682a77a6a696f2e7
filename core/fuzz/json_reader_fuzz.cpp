// The strict JSON layer under every reader of outside text: Document::parse with
// the control body's limits, the cursor that walks its tokens, and the reading of
// any value (value.h). Any text up to the 1226-byte control body.
//
// Checked against nlohmann-json's own verdict: without a NUL byte or a byte-order
// mark (both always refused here), a text is accepted exactly when nlohmann-json
// accepts it in strict mode and it nests at most 128 levels deep. The tokens of any
// text pair every closed object and array with its end; an accepted text reads as
// the same value nlohmann-json reads (unless a name repeats, which this layer
// refuses), and survives writing and reading again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fuzz/fuzz_support.h"
#include "core/src/json/reader.h"
#include "core/src/json/value.h"

using namespace tova;
using Json = nlohmann::json;

namespace {

constexpr tova::json::ReadLimits limits{128};

// Counts the deepest nesting nlohmann-json sees; accepts everything else.
struct DepthCounter {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool key(Json::string_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
};

void check_tokens(const tova::json::Document& doc) {
  using tova::json::TokenKind;
  const auto& tokens = doc.tokens();
  TOVA_FUZZ_CHECK(!tokens.empty());
  const TokenKind last = tokens.back().kind;
  TOVA_FUZZ_CHECK(last == TokenKind::end || last == TokenKind::error);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto& t = tokens[i];
    TOVA_FUZZ_CHECK(t.kind != TokenKind::end && t.kind != TokenKind::error);
    if (t.kind != TokenKind::begin_object && t.kind != TokenKind::begin_array) continue;
    if (t.match == 0) {
      TOVA_FUZZ_CHECK(last == TokenKind::error);  // only a broken text leaves one open
      continue;
    }
    TOVA_FUZZ_CHECK(t.match > i && t.match < tokens.size());
    TOVA_FUZZ_CHECK(tokens[t.match].kind ==
                    (t.kind == TokenKind::begin_object ? TokenKind::end_object : TokenKind::end_array));
  }
  if (last == TokenKind::error) TOVA_FUZZ_CHECK(!doc.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_CONTROL_BODY) return 0;
  const std::string_view text = fuzz::as_text(Bytes(data, size));

  const auto doc = tova::json::Document::parse(text, limits);
  check_tokens(doc);
  const bool accepted = doc.tokens().back().kind == tova::json::TokenKind::end;

  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
    TOVA_FUZZ_CHECK(!accepted);
  } else {
    DepthCounter depth;
    const bool theirs = Json::sax_parse(text.begin(), text.end(), &depth, Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    TOVA_FUZZ_CHECK(accepted == (theirs && depth.deepest <= limits.max_depth));
  }

  // Faults have their words and a place within the text; keeping the token
  // ends changes no verdict, and the ends follow the text.
  if (!accepted) {
    TOVA_FUZZ_CHECK(!doc.fault_words().empty());
    TOVA_FUZZ_CHECK(doc.fault_read() <= text.size());
  }
  tova::json::ReadLimits with_ends = limits;
  with_ends.keep_ends = true;
  const auto ended = tova::json::Document::parse(text, with_ends);
  TOVA_FUZZ_CHECK(ended.tokens().size() == doc.tokens().size());
  TOVA_FUZZ_CHECK(ended.fault_words() == doc.fault_words() && ended.fault_read() == doc.fault_read());
  for (std::size_t i = 0; i < ended.tokens().size(); ++i) {
    TOVA_FUZZ_CHECK(ended.end_of(i) <= text.size());
    if (i > 0) TOVA_FUZZ_CHECK(ended.end_of(i) >= ended.end_of(i - 1));
  }

  // Walking the whole value agrees with the verdict.
  tova::json::Cursor c(doc);
  const bool walked = c.skip_value().has_value() && c.finish().has_value();
  TOVA_FUZZ_CHECK(walked == accepted);

  const auto value = tova::json::parse<Json>(text, limits);
  if (!value) return 0;
  TOVA_FUZZ_CHECK(accepted);
  TOVA_FUZZ_CHECK(*value == Json::parse(text));
  fuzz::check_round_trip(
      *value, [](std::string_view t) { return tova::json::parse<Json>(t, limits); },
      [](const Json& v) { return tova::json::to_text(v); });
  return 0;
}
