#pragma once

// The rule for every test that needs a real peer: an audio server the test
// starts, and every later one (the keyring, ffmpeg, a browser engine under Xvfb,
// the plug-in hosts). Where the peer cannot run, the test skips, saying why. Where
// a green run must mean the peers were really tested, a missing peer fails the
// test instead, with the same reason: when the variable CI is set to anything
// (CI sets CI=true), or TOVALUNE_REQUIRE_SERVERS=1.
//
//   test::JackDummyServer server(48000, 64);
//   if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
//
// A peer slow to start on a loaded machine is given a second, longer wait before
// its absence counts (start_peer), so CI is not red by chance.

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace tova::test {

// True when a missing peer fails the test rather than skipping it.
bool peers_required();

// How a missing peer ends the test (a fatal failure or a skip) and the note
// written before the test's own reason.
::testing::TestPartResult::Type missing_peer_outcome();
const char* missing_peer_note();

// How one attempt to start a peer went.
enum class PeerStart {
  ready,
  failed,  // it cannot run here (not installed, exited at once): no second try
  slow,    // it did not answer within the wait (then stopped by the attempt)
};

// The first wait for a peer, and the second, longer one after a slow start.
inline constexpr std::chrono::seconds FIRST_START_WAIT{10};
inline constexpr std::chrono::seconds SLOW_START_WAIT{30};

// Starts a peer through `attempt(wait)`: with FIRST_START_WAIT, and once more with
// SLOW_START_WAIT when the first attempt was slow.
PeerStart start_peer(const std::function<PeerStart(std::chrono::seconds wait)>& attempt);

}  // namespace tova::test

// Ends the test for a missing peer: skips it, or fails it where peers are
// required. Stream the reason into it.
#define TOVA_PEER_MISSING()                                                                               \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::tova::test::missing_peer_note(),                        \
                           ::tova::test::missing_peer_outcome())
