/*
 * Decides how a missing peer ends a test, from two environment variables read afresh at each call,
 * and runs a caller's start attempt at most twice.
 */
#include "tests/support/real_peers/real_peers.h"

#include <cstdlib>
#include <string_view>

namespace tova::test {

bool peers_required() {
  const char* ci = std::getenv("CI");
  const char* required = std::getenv("TOVALUNE_REQUIRE_SERVERS");
  // An empty CI counts as unset, but "false" counts as set; the other variable must be exactly
  // "1".
  return (ci != nullptr && *ci != '\0') || (required != nullptr && std::string_view(required) == "1");
}

::testing::TestPartResult::Type missing_peer_outcome() {
  return peers_required() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

const char* missing_peer_note() {
  return peers_required() ? "a real peer this test needs is missing, and CI or TOVALUNE_REQUIRE_SERVERS=1 is set, "
                            "so its absence fails the test"
                          : "";
}

PeerStart start_peer(const std::function<PeerStart(std::chrono::seconds wait)>& attempt) {
  const PeerStart first = attempt(FIRST_START_WAIT);
  if (first != PeerStart::slow) return first;
  return attempt(SLOW_START_WAIT);
}

}  // namespace tova::test
