#pragma once

// The devices of the running JACK server, read through one JACK client that the
// process keeps open for listing.
//
// A listing that opened a client of its own for every question (RtAudio's does,
// one for the count and one per device read) registers three or four clients a
// second while the supervisor looks for new recording interfaces: each shows up
// in every patchbay of the musician and costs the server a client's set-up and
// tear-down. This client is opened at the first listing and kept; it registers
// no port and is never activated, so the server never runs it. libjack reads
// the port list out of the server's shared memory, so a listing is no round
// trip either.
//
// On JACK a device is a client with audio ports, named by the client's name (the
// part of its ports' names before ':'); the server's own hardware is the client
// whose ports are physical ("system", or a bridge to another card). Every other
// client is a program (a player, a DAW, a test's probe, this engine's own
// streams).

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/error.h"

namespace tova {

struct JackDevice {
  std::string name;           // the client's name
  std::uint32_t captures = 0;  // its output ports: what a stream records from it
  std::uint32_t playbacks = 0;  // its input ports: what a stream plays into it
  bool hardware = false;      // its ports are physical: the server's own device
  bool operator==(const JackDevice&) const = default;
};

struct JackGraph {
  std::uint32_t rate = 0;            // the server's, Hz
  std::vector<JackDevice> devices;  // in the server's port order
};

// [control-thread] The server's devices now, through the listing client (opened
// here when none is open, never starting a server). Fails when no server accepts
// it. Safe from several threads at once (one lock around the client).
[[nodiscard]] Result<JackGraph> read_jack_graph();

// [control-thread] Closes the listing client: the engine's release, so that no
// thread of libjack outlives the engine. A later listing opens one again.
void close_jack_listing();

// [any-thread] The devices of a port list: `ports` are full port names in the
// server's order, each with its JACK flags. Clients are listed in the order of
// their first port; a port name without ':' is skipped.
struct JackPortFacts {
  std::string name;
  unsigned long flags = 0;
};
std::vector<JackDevice> jack_devices_of(const std::vector<JackPortFacts>& ports);

}  // namespace tova
