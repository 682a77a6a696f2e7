#pragma once

// The page's upkeep commands: its usage events (analytics.event), the shell's
// report of a failed page start (boot.failed), the page's own log lines
// (page.log) and the whole state snapshot (state.get). All run on "commands".

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/json/record.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/ui/ui_snapshot.h"

namespace tova {

// analytics.event: a catalogue name and its parameters (absent: none; null is
// refused).
struct AnalyticsEvent {
  std::string name;
  std::optional<nlohmann::json> params;

  static constexpr std::string_view json_name = "AnalyticsEvent";
  static auto json_fields() {
    using namespace json;
    return fields(field("name", &AnalyticsEvent::name), field("params", &AnalyticsEvent::params).default_init());
  }
};

// boot.failed: where the page's start failed and the web engine's version.
struct BootFailed {
  std::string step;
  std::string webkit;

  static constexpr std::string_view json_name = "BootFailed";
  static auto json_fields() {
    using namespace json;
    return fields(field("step", &BootFailed::step), field("webkit", &BootFailed::webkit));
  }
};

struct PageLog {
  std::string text;

  static constexpr std::string_view json_name = "PageLog";
  static auto json_fields() {
    using namespace json;
    return fields(field("text", &PageLog::text));
  }
};

// state.get: the reader whose meter peaks the snapshot takes (absent: "").
struct StateArgs {
  std::string reader;

  static constexpr std::string_view json_name = "StateArgs";
  static constexpr bool json_null_as_empty = true;
  static auto json_fields() {
    using namespace json;
    return fields(field("reader", &StateArgs::reader).default_init());
  }
};

// The longest page text written to the log, in characters.
inline constexpr std::size_t kMaxPageLogChars = 2000;

// [any-thread] The snapshot as state.get answers it: its JSON value, or
// "failed" with the converter's text.
[[nodiscard]] CommandResult state_get(const UiSnapshot& snapshot);

// [commands-thread] The handlers of the table's rows.
[[nodiscard]] CommandResult analytics_event_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult boot_failed_command(const CommandCall& call, const CommandArgs& args);
// One write of "頁面:" with the first 2000 characters of the text and a line
// break to the engine log (standard error); line breaks inside are kept.
[[nodiscard]] CommandResult page_log_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult state_get_command(const CommandCall& call, const CommandArgs& args);

}  // namespace tova
