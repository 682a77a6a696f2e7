// Python's json module as an independent peer: tests/support/control_fixtures.py
// writes every message from its own copy of the tables, with odd-order, spaced
// and broken variants checked by Python's own parser, and short account ids from
// the base64 and uuid modules. Our reader must read or refuse each as Python
// says, and our writer must give back Python's text (byte for byte where no float
// beyond the common form is involved: Python writes 1e-07 and f32 values with f64
// digits; those compare as values).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/control.h"

namespace tova {
namespace {

std::string run_fixture_generator() {
  const auto script =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tests/support/control_fixtures.py";
  // A fixed seed keeps the run reproducible; TOVALUNE_FIXTURE_SEED tries others.
  const char* seed = std::getenv("TOVALUNE_FIXTURE_SEED");
  const std::string command = "python3 '" + script.string() + "' " + std::to_string(seed ? std::atoi(seed) : 2024);
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

TEST(ControlPythonPeer, ReadsRefusesAndWritesAsPythonSays) {
  const std::string fixtures = run_fixture_generator();
  ASSERT_FALSE(fixtures.empty());
  std::map<std::string, int> counts;
  std::size_t start = 0;
  while (start < fixtures.size()) {
    std::size_t end = fixtures.find('\n', start);
    if (end == std::string::npos) end = fixtures.size();
    const auto fx = nlohmann::json::parse(fixtures.substr(start, end - start));
    start = end + 1;
    const std::string kind = fx["case"];
    const std::string input = fx["input"];
    ++counts[kind];

    if (kind == "short_id") {
      EXPECT_EQ(short_id_to_uuid(input), fx["output"].get<std::string>()) << input;
      continue;
    }
    auto c = Control::parse(input);
    if (kind == "reject") {
      EXPECT_FALSE(c) << fx["why"].get<std::string>() << ": " << input << " was read as " << c->serialize();
      continue;
    }
    ASSERT_TRUE(c) << input << " -> " << c.error().message;
    const std::string canonical = fx["canonical"];
    EXPECT_EQ(control_tag_name(c->tag()), fx["tag"].get<std::string>());
    const std::string ours = c->serialize();
    if (fx["exact"].get<bool>()) {
      EXPECT_EQ(ours, canonical) << "read from " << input;
    } else {
      EXPECT_EQ(nlohmann::ordered_json::parse(ours), nlohmann::ordered_json::parse(canonical))
          << ours << "\nvs " << canonical << "\nread from " << input;
    }
  }
  // The generator covers every message both ways, and the ids.
  EXPECT_GE(counts["read"], 25 * 14 * 3);
  EXPECT_GE(counts["reject"], 25 * 5);
  EXPECT_GE(counts["short_id"], 200);
}

}  // namespace
}  // namespace tova
