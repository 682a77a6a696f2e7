#pragma once

// A JACK client of our own for each device stream when the system backend runs
// on JACK.
//
// RtAudio's JACK streams cannot survive the server going away: libjack calls its
// shutdown callback on a thread with asynchronous cancellation, the callback
// starts a thread that closes the client (which cancels the callback's thread)
// and then writes to std::cerr. A cancel landing inside that write aborts the
// process or leaves stderr's lock held and libjack's global mutex with it, so
// the next open hangs. Our shutdown callback only copies the reason and raises a
// flag; the client is closed later, from the control thread.
//
// A stream with one direction is one client ("tovalune-in" or "tovalune-out")
// with one port per channel ("inport N" / "outport N"). When the input and the
// output both run on the server, one client ("tovalune") carries both sets of
// ports and its one process callback serves the input and then the output: the
// captured period is sent before the room is mixed, and the server wakes one
// thread a period instead of two. Its ports keep the two clients' names as
// aliases ("tovalune-in:inport N", "tovalune-out:outport N"), so a connection a
// patchbay or script makes by those names still lands. Ports are connected at
// the start to the device's first ports in the server's order. JACK runs in
// 32-bit float at the server's rate and period; the stream follows them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "engine/src/audio/device_library.h"

namespace tova {

// What a stream calls. process() comes on JACK's real-time thread; the others
// may come on any of libjack's threads and must not block, allocate or write.
class JackStreamClient {
 public:
  virtual ~JackStreamClient() = default;
  // [audio-thread] `frames` interleaved frames of the stream's channels: to be
  // read (an input stream) or written (an output stream).
  virtual void process(float* interleaved, std::uint32_t frames) noexcept = 0;
  // [audio-thread] The server missed a period.
  virtual void xrun() noexcept = 0;
  // [any-thread] The server shut this client down; `why` is its text. At most once.
  virtual void lost(std::string_view why) noexcept = 0;
};

// One direction of a stream: the JACK client whose ports are the device
// ("system") and how many of them to connect.
struct JackSideRequest {
  std::string device;
  std::uint64_t channels = 2;
};

struct JackStreamRequest {
  std::optional<JackSideRequest> input;   // recorded from the device's capture ports
  std::optional<JackSideRequest> output;  // played into its playback ports
  std::string client_name;  // ours
  std::uint32_t rate = 48000;  // must be the server's
};

class JackStream {
 public:
  // [control-thread] Opens the client (never starting a server) and registers
  // the ports of each side the request has (at least one); nothing runs until
  // start(). `input` and `output` serve the sides of those names (null for a
  // side the request has not). In each process callback the input is served
  // first, then the output, both with the whole period. The server's xruns
  // reach both; its shutdown reaches the output's client only (the input's
  // when there is no output), so one client lost is told once. On a failure of
  // one side's device or ports, `failed_side` (when given) is set to that side;
  // it is left alone when the client itself could not be had.
  [[nodiscard]] static Result<std::unique_ptr<JackStream>> open(const JackStreamRequest& request,
                                                               JackStreamClient* input, JackStreamClient* output,
                                                               StreamDirection* failed_side = nullptr);
  // [control-thread] Closes the client: no call to either client after it.
  ~JackStream();
  JackStream(const JackStream&) = delete;
  JackStream& operator=(const JackStream&) = delete;

  // [control-thread] Activates the client and connects its ports to the devices'.
  [[nodiscard]] std::optional<Error> start();
  // [control-thread] While paused a side's client is not called (a paused
  // output plays silence); the ports stay.
  void set_paused(StreamDirection side, bool paused) noexcept;

  // The server's period, in frames.
  std::uint32_t buffer_frames() const noexcept;
  // The latency of a side's device, in frames; 0 for a side the stream has not.
  std::uint32_t latency_frames(StreamDirection side) const noexcept;

  struct Client;  // the libjack side, private to the source file

 private:
  explicit JackStream(std::unique_ptr<Client> c);
  std::unique_ptr<Client> c_;
};

// [control-thread] Sets libjack's error and info functions: its words are
// dropped, and its cleanup of the clients of a server that died is noted, so
// that our clients it freed are not closed again. RtAudio's JACK API sets its
// own error function when made: call this again after making one.
void keep_libjack_quiet();

// [any-thread] How many times libjack freed the clients of a server that died
// (noted while keep_libjack_quiet's functions are in place): a client opened
// before the count moved must not be closed again.
std::uint64_t libjack_cleanups() noexcept;

// The jack_get_ports pattern that matches exactly the ports of client `name`
// (the call takes a regular expression).
std::string jack_client_port_pattern(std::string_view name);

}  // namespace tova
