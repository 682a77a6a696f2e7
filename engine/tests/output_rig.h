#pragma once

// The output callback over a RelaySender's session on a manual clock: what the
// output tests and the output benchmark share. Members are fed by `relay`; the
// callback's control-ring consumer stays in `ring`.

#include <memory>

#include "core/src/rt/clock.h"
#include "engine/src/audio/output_callback.h"
#include "engine/tests/relay_sender.h"

namespace tova::test {

// Where the callback's process-clock origin sits: at the manual clock's start
// (receive times then count from 0), or at the real process origin, which the
// metronome's published beat times are measured from.
enum class ProcessOrigin : bool { manual_clock, process };

struct OutputRig {
  RelaySender relay;
  std::shared_ptr<Session> session = relay.make_session();
  std::shared_ptr<EngineContext> ctx = std::make_shared<EngineContext>(session, std::make_shared<EngineCounters>());
  ManualClock clock;
  ControlRing ring = make_control_ring();
  std::unique_ptr<OutputCallback> cb;

  explicit OutputRig(OutputSetup setup = {}, ProcessOrigin origin = ProcessOrigin::manual_clock) {
    if (origin == ProcessOrigin::process) {
      // The context's metronome reads the real clock from the real origin. Starting
      // this clock at the real now puts both on one count; left at its own start it
      // would sit before or after the origin depending on the machine's uptime.
      clock.advance(system_clock().now() - clock.now());
    }
    setup.clock = &clock;
    setup.audio_clock_origin = clock.now();
    setup.process_clock_origin = origin == ProcessOrigin::process ? process_clock_origin() : clock.now();
    cb = *OutputCallback::create(ctx, std::move(ring.producer), setup);
    ctx->in_room = true;
  }
};

}  // namespace tova::test
