#pragma once

// The JACK clients of this process's streams on the server now, each as
// "name N in, M out" (its input and output ports), read the way the engine's
// device listing reads the graph. The listing client itself has no port, so it
// is never among them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/audio/jack_devices_linux.h"

namespace tova::test {

inline std::vector<std::string> engine_jack_clients() {
  std::vector<std::string> names;
  const auto graph = read_jack_graph();
  EXPECT_TRUE(graph.has_value()) << graph.error().full();
  if (!graph) return names;
  for (const JackDevice& d : graph->devices) {
    if (d.name.rfind("tovalune", 0) != 0) continue;
    names.push_back(d.name + " " + std::to_string(d.playbacks) + " in, " + std::to_string(d.captures) + " out");
  }
  return names;
}

}  // namespace tova::test
