// Runs a build of scheme_probe.cpp (a WebKitGTK view on the table it is linked
// with) under Xvfb and a private D-Bus session, and hands back what its page
// put in window.__probe and where its screenshot was kept.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tova::app::web_probe {

struct ProbeRun {
  std::string peer_missing;  // the display or the session could not be had
  std::string failure;       // the probe ran and failed
  nlohmann::json results;
  std::string screenshot;    // the kept PNG
};

// `keep` is where the screenshot is kept for people to look at.
ProbeRun run_probe(const std::string& probe, const std::string& keep);

}  // namespace tova::app::web_probe
