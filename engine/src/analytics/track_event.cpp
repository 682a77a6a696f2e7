/*
 * Keeps the process-wide configuration behind one mutex and turns each event into a JSON body for
 * that configuration's poster. Readers copy the shared pointer under the lock and work on it
 * afterwards, so building a body or posting it holds up no other thread.
 */
#include "engine/src/analytics/track_event.h"

#include <memory>
#include <mutex>

namespace tova {
namespace {

// The stored configuration, shared so that an event being queued keeps the one
// it started with. Read under a short lock (the poster runs outside it).
std::mutex& config_mutex() {
  // A function-local static is built on first use, so code that runs during static initialisation
  // can already take this lock.
  static std::mutex m;
  return m;
}
std::shared_ptr<const AnalyticsConfig>& stored_config() {
  static std::shared_ptr<const AnalyticsConfig> config;
  return config;
}

std::shared_ptr<const AnalyticsConfig> current_config() {
  std::lock_guard lock(config_mutex());
  return stored_config();
}

}  // namespace

bool configure_analytics(AnalyticsConfig config) {
  // Built before the lock is taken, so the mutex covers just the check and the store. When a
  // configuration is already there, this one is discarded.
  auto fresh = std::make_shared<const AnalyticsConfig>(std::move(config));
  std::lock_guard lock(config_mutex());
  if (stored_config() != nullptr) return false;
  stored_config() = std::move(fresh);
  return true;
}

bool analytics_enabled() noexcept {
  std::lock_guard lock(config_mutex());
  return stored_config() != nullptr;
}

AnalyticsParams text_params(const std::vector<std::pair<std::string, std::string>>& pairs) {
  AnalyticsParams params;
  // For a repeated key the later pair wins: a=1 followed by a=2 leaves a=2.
  for (const auto& [key, value] : pairs) params.insert_or_assign(key, value);
  return params;
}

std::shared_ptr<const AnalyticsConfig> analytics_config() { return current_config(); }

namespace {

nlohmann::json value_json(const AnalyticsValue& value) {
  // Each alternative is converted as its own type, so a bool becomes true or false and a 64-bit
  // integer does not pass through a double.
  return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

}  // namespace

std::string ga4_payload(const AnalyticsConfig& config, std::string_view name, const AnalyticsParams& params) {
  nlohmann::json p = nlohmann::json::object();
  p["app_client_id"] = config.app_id;
  p["session_id"] = config.session_id;
  p["engagement_time_msec"] = 1;
  if (config.platform) p["platform"] = *config.platform;
  if (config.app_version) p["app_version"] = *config.app_version;
  // Runs after the defaults so that an event can replace them: a "lobby_leave" after 90 seconds
  // puts 90000 over the engagement time of 1.
  for (const auto& [key, value] : params) p[key] = value_json(value);
  nlohmann::json event = nlohmann::json::object();
  event["name"] = std::string(name);
  event["params"] = std::move(p);
  nlohmann::json body = nlohmann::json::object();
  body["client_id"] = config.app_id;
  body["events"] = nlohmann::json::array({std::move(event)});
  // nlohmann keeps object keys sorted; replace stands for any invalid UTF-8.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void track_event(std::string_view name, const AnalyticsParams& params) noexcept {
  try {
    // This pointer keeps the configuration and its poster alive through the call, even if the
    // stored one is replaced meanwhile.
    const auto config = current_config();
    if (config == nullptr || !config->post) return;
    config->post(AnalyticsPost{config->url, std::string(name), ga4_payload(*config, name, params), config->debug, {}});
  } catch (...) {
    // Reporting never disturbs its caller: a failed event is lost.
  }
}

void replace_analytics_config_for_tests(std::optional<AnalyticsConfig> config) {
  std::shared_ptr<const AnalyticsConfig> fresh;
  if (config) fresh = std::make_shared<const AnalyticsConfig>(std::move(*config));
  std::lock_guard lock(config_mutex());
  stored_config() = std::move(fresh);
}

}  // namespace tova
