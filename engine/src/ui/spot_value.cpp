/*
 * Builds the JSON objects for places; the map form reuses the single-spot form and turns ids into
 * text, because JSON object keys must be strings.
 */
#include "engine/src/ui/spot_value.h"

#include <string>

namespace tova {

nlohmann::json spot_to_value(const Spot& spot) {
  nlohmann::json value = nlohmann::json::object();
  value["x"] = spot.x;
  value["y"] = spot.y;
  value["d"] = std::string(json::enum_name(spot.d));
  return value;
}

nlohmann::json moves_to_value(const MovesMap& moves) {
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [id, spot] : moves) value[std::to_string(id)] = spot_to_value(spot);
  return value;
}

}  // namespace tova
