#include "engine/src/commands/diagnostic_commands.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/src/text/utf8.h"
#include "engine/src/analytics/event_catalogue.h"
#include "engine/src/analytics/lobby_timer.h"
#include "engine/src/analytics/track_event.h"
#include "engine/src/audio/backend.h"
#include "engine/src/ui/build_snapshot.h"

namespace tova {

namespace {

nlohmann::json empty_reply() { return nlohmann::json::object(); }

CommandError bad_command_error(std::string message) { return CommandError::make("bad_command", std::move(message)); }

}  // namespace

CommandResult state_get(const UiSnapshot& snapshot) {
  try {
    return snapshot_to_value(snapshot);
  } catch (const std::exception& e) {
    return tl::unexpected(CommandError::failed(e.what()));
  }
}

CommandResult analytics_event_command(const CommandCall&, const CommandArgs& args) {
  auto event = command_args<AnalyticsEvent>(args);
  if (!event) return tl::unexpected(std::move(event.error()));
  const nlohmann::json params = event->params.value_or(nlohmann::json::object());
  if (!params.is_object()) {
    return tl::unexpected(bad_command_error(fmt::format("參數不對:invalid type: {}, expected a map", params.dump())));
  }
  const AnalyticsEventSpec* spec = find_analytics_event(event->name);
  if (spec == nullptr || spec->engine_only) {
    return tl::unexpected(bad_command_error(fmt::format("沒有這種事件:{}", event->name)));
  }
  // The object keeps its keys in ascending byte order: the first undeclared
  // key in that order is the one named.
  for (const auto& [key, value] : params.items()) {
    if (!spec->declares(key)) {
      return tl::unexpected(bad_command_error(fmt::format("{} 沒宣告的欄位:{}", event->name, key)));
    }
  }
  Result<AnalyticsParams> collected = collect_event_params(params.get_ref<const nlohmann::json::object_t&>());
  if (!collected) return tl::unexpected(bad_command_error(collected.error().message));
  track_ui_event(event->name, *collected);
  return empty_reply();
}

CommandResult boot_failed_command(const CommandCall&, const CommandArgs& args) {
  auto failed = command_args<BootFailed>(args);
  if (!failed) return tl::unexpected(std::move(failed.error()));
  const nlohmann::json::object_t texts{{"step", failed->step}, {"webkit", failed->webkit}};
  // Two texts always collect; track_event drops the event while reporting is off.
  if (Result<AnalyticsParams> params = collect_event_params(texts)) track_event("boot_fail", *params);
  return empty_reply();
}

CommandResult page_log_command(const CommandCall&, const CommandArgs& args) {
  auto log = command_args<PageLog>(args);
  if (!log) return tl::unexpected(std::move(log.error()));
  // The page's text goes in as the page wrote it, line breaks and all: the page
  // is the engine's own, and its log lines are read by people, never parsed.
  stderr_log().write(fmt::format("頁面:{}\n", truncate_chars(log->text, kMaxPageLogChars)));
  return empty_reply();
}

CommandResult state_get_command(const CommandCall& call, const CommandArgs& args) {
  auto state = command_args<StateArgs>(args);
  if (!state) return tl::unexpected(std::move(state.error()));
  return state_get(build_snapshot(call.context, state->reader));
}

}  // namespace tova
