#include "engine/src/audio/jack_devices_linux.h"

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "engine/src/audio/jack_stream_linux.h"

namespace tova {
namespace {

// The listing client and what its shutdown callback tells. A client whose
// server died is never touched again: libjack frees it at the process's next
// jack_client_open (its cleanup of a dead server's clients), so closing it then
// would touch freed memory. Its watch is left with it, as the callback may still
// be running when it is dropped.
struct ListingClient {
  jack_client_t* jack = nullptr;
  std::uint64_t cleanups_at_open = 0;  // libjack_cleanups() once `jack` was open
  std::atomic<bool> server_gone{false};
};

struct Listing {
  std::mutex mutex;
  ListingClient* client = nullptr;  // owned; leaked when its server died
};

// Never destroyed: a client still open at exit goes with the process.
Listing& listing() {
  static Listing* l = new Listing;
  return *l;
}

// [any-thread] On one of libjack's threads, which may be cancelled at any
// instruction: no lock, no allocation, no stdio.
void on_shutdown(jack_status_t, const char*, void* arg) noexcept {
  static_cast<ListingClient*>(arg)->server_gone.store(true, std::memory_order_release);
}

bool dead(const ListingClient& c) noexcept {
  return c.server_gone.load(std::memory_order_acquire) || libjack_cleanups() != c.cleanups_at_open;
}

// [control-thread] With the listing's lock held.
void drop(Listing& l) noexcept {
  if (l.client == nullptr) return;
  if (!dead(*l.client)) {
    jack_client_close(l.client->jack);
    delete l.client;
  }
  // Else libjack's cleanup owns the client (and the callback its watch).
  l.client = nullptr;
}

struct FreePorts {
  void operator()(const char** p) const noexcept { jack_free(static_cast<void*>(p)); }
};

}  // namespace

std::vector<JackDevice> jack_devices_of(const std::vector<JackPortFacts>& ports) {
  std::vector<JackDevice> out;
  for (const JackPortFacts& p : ports) {
    const std::size_t colon = p.name.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view client(p.name.data(), colon);
    JackDevice* d = nullptr;
    for (JackDevice& known : out) {
      if (known.name == client) d = &known;
    }
    if (d == nullptr) d = &out.emplace_back(JackDevice{std::string(client)});
    // A JACK output port is something to record from.
    if ((p.flags & JackPortIsOutput) != 0) ++d->captures;
    if ((p.flags & JackPortIsInput) != 0) ++d->playbacks;
    if ((p.flags & JackPortIsPhysical) != 0) d->hardware = true;
  }
  return out;
}

Result<JackGraph> read_jack_graph() {
  Listing& l = listing();
  const std::lock_guard lock(l.mutex);
  if (l.client != nullptr && dead(*l.client)) drop(l);
  if (l.client == nullptr) {
    keep_libjack_quiet();
    auto c = std::make_unique<ListingClient>();
    jack_status_t status{};
    c->jack = jack_client_open("tovalune-devices", JackNoStartServer, &status);
    // Read after the open: a cleanup inside it freed only older clients.
    c->cleanups_at_open = libjack_cleanups();
    if (c->jack == nullptr) {
      return fail(fmt::format("JACK: no server to connect to (status 0x{:x})", static_cast<unsigned>(status)));
    }
    jack_on_info_shutdown(c->jack, on_shutdown, c.get());
    l.client = c.release();
  }
  jack_client_t* jack = l.client->jack;
  JackGraph graph;
  graph.rate = jack_get_sample_rate(jack);
  std::vector<JackPortFacts> facts;
  const std::unique_ptr<const char*, FreePorts> names(jack_get_ports(jack, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0));
  for (std::size_t i = 0; names && names.get()[i] != nullptr; ++i) {
    // A port gone since the list was read is left out.
    if (const jack_port_t* port = jack_port_by_name(jack, names.get()[i])) {
      facts.push_back(JackPortFacts{names.get()[i], static_cast<unsigned long>(jack_port_flags(port))});
    }
  }
  graph.devices = jack_devices_of(facts);
  return graph;
}

void close_jack_listing() {
  Listing& l = listing();
  const std::lock_guard lock(l.mutex);
  drop(l);
}

}  // namespace tova
