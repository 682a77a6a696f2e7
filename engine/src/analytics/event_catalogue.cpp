/*
 * Keeps the table of analytics events with the parameter names of each, and turns a JSON object
 * into parameter values. find_analytics_event gives the row for a name and the row's declares
 * tells whether a key belongs to it. collect_event_params looks at value types alone and does not
 * consult the table, so undeclared keys pass through it unless the caller asks declares.
 */
#include "engine/src/analytics/event_catalogue.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/src/text/utf8.h"

namespace tova {

// An empty key is answered before the search, so an empty element in params could never match it.
// On the room_join row "from" is declared and "seat" is not.
bool AnalyticsEventSpec::declares(std::string_view key) const noexcept {
  return !key.empty() && std::find(params.begin(), params.end(), key) != params.end();
}

// The array size has to follow the number of rows: one row too many does not compile, but one too
// few does and leaves a default-made element at the end.
const std::array<AnalyticsEventSpec, 46> ANALYTICS_EVENTS{{
    {"app_open", true, {}},
    {"audio_open", true, {"backend", "input"}},
    {"echo_pause", true, {"interface"}},
    {"record_stop", true, {"seconds", "tracks", "ok"}},
    {"lobby_enter", false, {}},
    {"lobby_leave", false, {"seconds"}},
    {"look_change", false, {"parts"}},
    {"space_save", false, {"theme", "layout"}},
    {"user_search", false, {"found"}},
    {"user_card_open", false, {"from"}},
    {"room_invite", false, {"from"}},
    {"jam_panel_open", false, {}},
    {"social_click", false, {"site", "from"}},
    {"inbox_open", false, {"from"}},
    {"social_popup_close", false, {"hide"}},
    {"dm_open", false, {"from"}},
    {"backing_youtube", false, {"ok"}},
    {"tap_tempo", false, {"track"}},
    {"lobby_chat_send", false, {"from"}},
    {"room_lobby_tab", false, {}},
    {"echo_restore", false, {"interface"}},
    {"airdrop_tip", false, {"action", "airdrop"}},
    {"room_open_cancel", false, {}},
    {"room_join", false, {"from"}},
    {"room_entry", false, {"from", "seat", "ok", "muted", "warn", "tone"}},
    {"live_link_copy", false, {"seat"}},
    {"mixer_change", false, {"track"}},
    {"backing_file", false, {"ok"}},
    {"follow_change", false, {"on", "from"}},
    {"sign_in_fail", false, {}},
    {"sign_out", false, {}},
    {"audio_setup_change", false, {"what"}},
    {"in_app_update", false, {"ok", "from"}},
    {"chart_open", false, {"from", "in_room"}},
    {"chart_transpose", false, {"steps"}},
    {"chart_share", false, {"from"}},
    {"chart_share_accept", false, {"ok"}},
    {"chart_style", false, {"style"}},
    {"help_open", false, {"from", "topic"}},
    {"help_topic", false, {"topic"}},
    {"listen_join", false, {}},
    {"seat_switch", false, {"from", "to", "ok"}},
    {"foh_listen", false, {"to"}},
    {"metronome_toggle", false, {"on", "from"}},
    {"room_emote", false, {"kind", "seat", "from"}},
    {"boot_fail", true, {"step", "webkit"}},
}};

// Compares exactly, letter case included, from the first row on; with a repeated name the earlier
// row would win. The pointer leads into the constant table, so nobody frees it, and is null for an
// unknown name.
const AnalyticsEventSpec* find_analytics_event(std::string_view name) noexcept {
  const auto found =
      std::find_if(ANALYTICS_EVENTS.begin(), ANALYTICS_EVENTS.end(), [&](const auto& e) { return e.name == name; });
  return found == ANALYTICS_EVENTS.end() ? nullptr : &*found;
}

// All or nothing: the first null, array or object fails the call, naming its key, and the values
// gathered so far are dropped.
Result<AnalyticsParams> collect_event_params(const nlohmann::json::object_t& params) {
  AnalyticsParams out;
  for (const auto& [key, value] : params) {
    switch (value.type()) {
      case nlohmann::json::value_t::string:
        // A text that is too long is cut, not refused; keys are taken at full length.
        out.emplace(key, truncate_chars(value.get_ref<const std::string&>(), kMaxEventTextChars));
        break;
      // The JSON parser stores negative integers with this type and the others as unsigned, so -2
      // lands here and 2 in the next case.
      case nlohmann::json::value_t::number_integer:
        out.emplace(key, value.get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        out.emplace(key, value.get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        out.emplace(key, value.get<double>());
        break;
      case nlohmann::json::value_t::boolean:
        out.emplace(key, value.get<bool>());
        break;
      default:
        return fail(fmt::format("{} 只能是字串、數字或真假值", key));
    }
  }
  return out;
}

}  // namespace tova
