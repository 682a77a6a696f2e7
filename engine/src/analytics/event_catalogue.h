#pragma once

// The usage events the engine knows: their names, whether only the engine may
// send them, and the parameters the page may send with them. A page event outside
// this table, or one of the engine's own, is refused.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/error.h"
#include "engine/src/analytics/track_event.h"

namespace tova {

struct AnalyticsEventSpec {
  std::string_view name;
  bool engine_only = false;
  // The keys the page may send, then empty entries. Six is room_entry's count.
  std::array<std::string_view, 6> params{};

  [[nodiscard]] bool declares(std::string_view key) const noexcept;
};

// The catalogue, in its documented order.
extern const std::array<AnalyticsEventSpec, 46> ANALYTICS_EVENTS;

// [any-thread] The catalogue's entry for `name`, if any.
[[nodiscard]] const AnalyticsEventSpec* find_analytics_event(std::string_view name) noexcept;

// The longest parameter text sent, in characters (not bytes): a longer one is cut.
inline constexpr std::size_t kMaxEventTextChars = 100;

// [any-thread] An event's parameters as they are sent: strings (cut to their
// first 100 characters), numbers and booleans as they are, sorted by key. Any
// other value is refused with "{key} 只能是字串、數字或真假值".
[[nodiscard]] Result<AnalyticsParams> collect_event_params(const nlohmann::json::object_t& params);

}  // namespace tova
