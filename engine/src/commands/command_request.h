#pragma once

// A request text read as a Command: {"cmd": name, "args": value} (other keys
// ignored, `cmd` required, either key at most once, `args` absent meaning
// null) or [name] / [name, args]. The text is read once; the arguments stay
// as tokens of that reading, so a repeated key inside them is still seen by
// the command that reads its record.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "core/src/json/reader.h"

namespace tova {

// A command's arguments: a value inside a parsed request, or null. Cheap to
// copy (shares the document); safe to hand to another thread.
class CommandArgs {
 public:
  // Null arguments.
  CommandArgs() = default;
  CommandArgs(std::shared_ptr<const json::Document> doc, std::size_t at) : doc_(std::move(doc)), at_(at) {}

  // [any-thread] The arguments of a JSON text, for a command that runs another
  // with arguments it built itself; a text that is not JSON gives null.
  static CommandArgs from_text(std::string_view text);

  // [any-thread] A cursor at the value (at a null for null arguments).
  [[nodiscard]] json::Cursor cursor() const;
  [[nodiscard]] bool is_null() const;

 private:
  std::shared_ptr<const json::Document> doc_;
  std::size_t at_ = 0;
};

struct Command {
  std::string name;
  CommandArgs args;
};

// [any-thread] Reads a request text. The error text is the reader's words
// with the place of the fault: "missing field `cmd` at line 1 column 11".
[[nodiscard]] Result<Command> parse_command(std::string_view text);

}  // namespace tova
