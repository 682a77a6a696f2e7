// The pattern that picks a JACK device's ports, read the way the server reads
// it: jack_get_ports compiles it as a POSIX extended regular expression.

#include <regex.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/src/audio/jack_stream_linux.h"

namespace tova {
namespace {

bool server_matches(const std::string& pattern, const std::string& port) {
  regex_t re;
  EXPECT_EQ(regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0) << pattern;
  const bool hit = regexec(&re, port.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return hit;
}

struct PortCase {
  const char* device;
  const char* port;
  bool picked;
};

TEST(JackClientPortPattern, PicksOnlyThatClientsPorts) {
  const PortCase cases[] = {
      {"system", "system:playback_1", true},
      {"system", "pulse_system:playback_1", false},  // the name inside another client's
      {"system", "system2:playback_1", false},
      {"system", "system:capture_1", true},
      {"USB Audio (2.0)", "USB Audio (2.0):out_1", true},
      {"USB Audio (2.0)", "USB Audio 2x0:out_1", false},  // "(" and "." taken literally
      {"a.b", "axb:out", false},
      {"a+b", "aab:out", false},
      {"a+b", "a+b:out", true},
      {"[x]", "x:out", false},
      {"[x]", "[x]:out", true},
      {"^$|*?{}\\", "^$|*?{}\\:out", true},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.device << " / " << c.port);
    EXPECT_EQ(server_matches(jack_client_port_pattern(c.device), c.port), c.picked);
  }
}

}  // namespace
}  // namespace tova
