/*
 * Turns the page's form into a change in two stages: checks that reject the whole form, then
 * clamping that cannot fail. Absent fields stay absent throughout, so they still mean unchanged.
 */
#include "engine/src/push/live_mix_form.h"

#include <algorithm>
#include <cmath>

namespace tova {

namespace {

bool finite_or_absent(const std::optional<double>& v) { return !v.has_value() || std::isfinite(*v); }

std::optional<float> clamped(const std::optional<double>& v, double lo, double hi) {
  if (!v.has_value()) return std::nullopt;
  // Clamped as a double, so a huge value such as 1e300 is within range before it narrows to float.
  return static_cast<float>(std::clamp(*v, lo, hi));
}

}  // namespace

tl::expected<LiveMixChange, CommandError> validate_live_mix(const LiveMixForm& form) {
  // Needed before clamping: std::clamp would hand NaN back and turn infinity into the limit.
  const bool finite = finite_or_absent(form.master_db) &&
                      std::all_of(form.faders.begin(), form.faders.end(), [](const LiveFaderForm& f) {
                        return finite_or_absent(f.db) && finite_or_absent(f.pan);
                      });
  if (!finite) return tl::unexpected(CommandError::make("bad_command", "推桿的值不是數字"));
  if (form.faders.size() > kMaxLiveMixFaders) {
    return tl::unexpected(CommandError::make("bad_command", "一次改太多軌"));
  }
  LiveMixChange change;
  change.master_db = clamped(form.master_db, -60.0, 24.0);
  if (form.reverb.has_value()) change.reverb = std::min<std::uint8_t>(*form.reverb, 100);
  change.faders.reserve(form.faders.size());
  for (const LiveFaderForm& f : form.faders) {
    change.faders.push_back(FaderChange{f.id, clamped(f.db, -60.0, 24.0), clamped(f.pan, -1.0, 1.0), f.mute});
  }
  return change;
}

}  // namespace tova
