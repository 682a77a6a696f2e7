// The store benchmark's page script (bundled by store_bench.mjs, never
// shipped): the fake host in a room of 10, the bridge and the store, ten
// listeners asking the derived questions a room's screens ask each run.
import {createBridge, type NativeBridge} from "../src/bridge/bridge";
import type {Clock} from "../src/core/clock";
import * as q from "../src/core/derived";
import type {RoomMember} from "../src/core/snapshot";
import {PageState} from "../src/core/state";
import {createFakeHost} from "../tests/fake-host/fake_host";
import {METER_KEYS, splitMeters} from "../tests/fake-host/snapshot";

// The loop's next run is the benchmark's to make: timers are kept, not run.
const clock: Clock = {
  now: () => performance.now(),
  wall: () => Date.now(),
  setTimeout: () => 0,
  clearTimeout: () => {},
  frame: () => 0,
  cancelFrame: () => {},
};

interface Figures {
  bytes: number;
  p50_us: number;
  p99_us: number;
}

async function run(batch: number, samples: number): Promise<Record<string, Figures>> {
  const fake = createFakeHost();
  const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  fake.preset.inRoom(10, "host");
  fake.meters({
    report: {late: 0, lost: 0, received: 1000, rejected: 0, rtt_ms: 21.5, sent: 1000,
      streams: Array.from({length: 10}, (_, i) => ({codec_ms: 2.7, late: 0, lost: 0, own: i === 0, paused: false,
        queue_ms: 8.1, rate_pct: 100, skipped: 0, source: i + 1, target_ms: 8, underruns: 0}))},
  });
  await store.connectEngine();

  let answers = 0;
  for (let i = 0; i < 10; i++) {
    store.onStateChange((state) => {
      const now = clock.wall();
      const room = state.room_state as {members?: RoomMember[]} | null;
      answers += Number(q.isHost(store)) + Number(q.canManageRoom(store)) + Number(q.listeningSeat(store, now));
      answers += q.ownSeat(store).length + q.ownDisplayName(store).length + Number(q.viewsAsAudience(store));
      for (const member of room?.members ?? []) {
        answers += q.memberLabel(store, member).length + (q.latencyTo(store, member) ?? 0) + Number(q.isBlocked(store, member));
        answers += q.channelSettings(store, member.id) === null ? 0 : 1;
      }
    }, {changesScene: i >= 8});
  }

  const state = splitMeters(fake.snapshot).state;
  for (const key of METER_KEYS) delete state[key];
  const text = JSON.stringify({type: "state", data: state});
  const measure = async (withMerge: boolean): Promise<Figures> => {
    const times: number[] = [];
    for (let s = -20; s < samples; s++) {
      const t0 = performance.now();
      for (let j = 0; j < batch; j++) {
        if (withMerge) fake.emitText(text);
        await store.pollState();
      }
      if (s >= 0) times.push(((performance.now() - t0) * 1000) / batch);
    }
    times.sort((a, b) => a - b);
    return {bytes: withMerge ? text.length : 0, p50_us: times[Math.floor(samples / 2)]!, p99_us: times[Math.floor(samples * 0.99)]!};
  };
  const out = {merge_and_poll: await measure(true), poll: await measure(false)};
  if (answers === 0) throw new Error("the listeners asked nothing");
  return out;
}

Object.defineProperty(window, "__tvStoreBench", {value: run});
