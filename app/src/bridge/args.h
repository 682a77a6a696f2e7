#pragma once

// A shell command's arguments: the JSON object the page sent, read one named
// argument at a time. Strict: an integer is an integer (1.0, 1e3 and "1" are
// not), text is text; keys nobody asks for are ignored. Each fault names the
// command and the argument in the page's language, so the page can show it as
// it is.
//
// [any-thread]

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "core/src/json/reader.h"

namespace tova::app {

class CommandArgs {
 public:
  // `text`: the arguments as JSON text; anything but an object (null, an
  // array, broken text) has no arguments at all.
  CommandArgs(std::string_view command, std::string_view text);
  // The page's message {"cmd": name, "args": {...}} as JSON text; none when it
  // is not an object with a text `cmd`. A missing `args` is no arguments.
  [[nodiscard]] static std::optional<CommandArgs> from_message(std::string_view text);

  const std::string& command() const { return command_; }

  // A required argument: missing, null or of another type is a fault.
  [[nodiscard]] Result<std::uint64_t> u64(std::string_view name) const;
  [[nodiscard]] Result<std::string> text(std::string_view name) const;
  // An optional text: missing or null is none; another type is a fault.
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view name) const;

 private:
  // The value's first token, or none when the key is absent.
  CommandArgs() = default;
  [[nodiscard]] std::optional<json::Cursor> find(std::string_view name) const;
  [[nodiscard]] Error fault(std::string_view name, std::string_view why) const;

  std::string command_;
  // Shared: an async command's copy travels to the pool.
  std::shared_ptr<const json::Document> document_;
  std::size_t root_ = 0;  // the arguments object's first token
  bool object_ = false;
};

}  // namespace tova::app
