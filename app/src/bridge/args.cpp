/*
 * Parses a command's JSON once and keeps the token document, then walks it again with a fresh
 * cursor for each argument asked for. Both ways of building a CommandArgs end in the same state:
 * `root_` is the token where the arguments start and `object_` says whether they are an object.
 * The typed getters go through find for the value and read_named for its type, and turn any
 * failure into a fault naming command and argument.
 */
#include "app/src/bridge/args.h"

#include <fmt/format.h>

#include "core/src/json/args.h"

namespace tova::app {

namespace {

// The emptiness test comes first because back() on an empty token list is undefined.
bool well_formed(const json::Document& document) {
  const auto& tokens = document.tokens();
  return !tokens.empty() && !document.over_budget() && tokens.back().kind != json::TokenKind::error;
}

}  // namespace

CommandArgs::CommandArgs(std::string_view command, std::string_view text)
    : command_(command), document_(std::make_shared<json::Document>(json::Document::parse(text))) {
  // For `null` or `[1]` this is false and find returns none for every name. `root_` keeps its 0,
  // the document's first token.
  object_ = well_formed(*document_) && document_->tokens().front().kind == json::TokenKind::begin_object;
}

// The keys may come in any order. If `cmd` or `args` is repeated, the last one counts, except that
// a `cmd` that is not text is passed over.
std::optional<CommandArgs> CommandArgs::from_message(std::string_view text) {
  CommandArgs args;
  args.document_ = std::make_shared<json::Document>(json::Document::parse(text));
  const json::Document& document = *args.document_;
  if (!well_formed(document) || document.tokens().front().kind != json::TokenKind::begin_object) return std::nullopt;
  bool named = false;
  json::Cursor c(document);
  // Steps past the opening brace onto the first key, or onto the closing brace of an empty object.
  c.advance();
  while (c.kind() == json::TokenKind::key) {
    const std::string_view key = c.text(c.peek());
    c.advance();
    if (key == "cmd" && c.kind() == json::TokenKind::string) {
      args.command_ = std::string(c.text(c.peek()));
      named = true;
    } else if (key == "args") {
      // Only the position is kept, so the arguments stay in the one shared document. For "args": 3
      // `object_` becomes false and there are no arguments.
      args.root_ = c.position();
      args.object_ = c.kind() == json::TokenKind::begin_object;
    }
    // Runs for matched keys too: the branches above only look at the value, and the cursor must
    // move past it to reach the next key.
    if (!c.skip_value()) return std::nullopt;
  }
  if (!named) return std::nullopt;
  return args;
}

// Unlike from_message, the first match wins: {"id": 1, "id": 2} gives 1. The returned cursor
// stands on the value, not the key.
std::optional<json::Cursor> CommandArgs::find(std::string_view name) const {
  if (!object_) return std::nullopt;
  json::Cursor c(*document_);
  c.rewind(root_);
  c.advance();
  while (c.kind() == json::TokenKind::key) {
    const bool match = c.text(c.peek()) == name;
    c.advance();
    if (match) return c;
    if (!c.skip_value()) return std::nullopt;
  }
  return std::nullopt;
}

Error CommandArgs::fault(std::string_view name, std::string_view why) const {
  return Error(fmt::format("外殼命令 {} 的參數 {} 不對:{}", command_, name, why));
}

namespace {

// `at` must hold a cursor; the getters check that first. It reads through a copy, so the caller's
// cursor does not move.
template <class T>
Result<T> read_named(const std::optional<json::Cursor>& at) {
  json::Cursor c = *at;
  T value{};
  if (auto r = json::args_detail::read_arg(c, value); !r) return tl::unexpected(std::move(r.error()));
  return value;
}

}  // namespace

Result<std::uint64_t> CommandArgs::u64(std::string_view name) const {
  const auto at = find(name);
  // {"id": null} and {} give the same fault.
  if (!at || at->kind() == json::TokenKind::null) return tl::unexpected(fault(name, "沒有給"));
  auto value = read_named<std::uint64_t>(at);
  if (!value) return tl::unexpected(fault(name, value.error().message));
  return *value;
}

Result<std::string> CommandArgs::text(std::string_view name) const {
  const auto at = find(name);
  if (!at || at->kind() == json::TokenKind::null) return tl::unexpected(fault(name, "沒有給"));
  auto value = read_named<std::string>(at);
  if (!value) return tl::unexpected(fault(name, value.error().message));
  return *value;
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view name) const {
  const auto at = find(name);
  // Only a missing key or null is none; "" comes back as a present, empty text.
  if (!at || at->kind() == json::TokenKind::null) return std::optional<std::string>{};
  auto value = read_named<std::string>(at);
  if (!value) return tl::unexpected(fault(name, value.error().message));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace tova::app
