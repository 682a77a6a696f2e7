// The audience row benchmark's page script (bundled by seats_bench.mjs, never
// shipped): the seats area on the fake host's bridge in a live room of 12
// listeners, its row refreshed once per frame as the frame loop does, its
// element writes counted by a MutationObserver.
import {AREAS, createRegistry, type AreaFactories, type AreaTypes, type Scenes} from "../src/areas";
import {createBridge} from "../src/bridge/bridge";
import type {Clock} from "../src/core/clock";
import {computeLayout} from "../src/core/layout";
import {createFakeHost} from "../tests/fake-host/fake_host";

const clock: Clock = {now: () => performance.now(), wall: () => Date.now(), setTimeout: () => 0, clearTimeout: () => {}, frame: () => 0, cancelFrame: () => {}};

interface Figures {
  frames: number;
  writes: number;
  p50_ms: number;
  p99_ms: number;
}

type State = Record<string, unknown>;

function roomState(names: (id: number) => string, remaining: number): State {
  const members: State[] = [{id: 1, name: "host", account: "acct-host"}];
  for (let id = 2; id <= 13; id++) members.push({id, name: names(id), account: `acct-${id}`, seat: "audience"});
  const looks: Record<string, string> = {};
  for (let id = 3; id <= 13; id++) looks[String(id)] = `h=${id % 5}`;
  return {
    room_id: 42,
    looks,
    blocked: [],
    room_state: {capacity: 5, host: 1, you: 2, members, live: {stream: "s", paused: false, audience: 12}, remaining_s: remaining},
  };
}

function bench(frames: number): Record<string, Figures> {
  const fake = createFakeHost();
  const bridge = createBridge({host: fake.host, clock});
  const store = {live: true, state: roomState((id) => `listener${id}`, 3600) as State | null, settings: null, entrySeat: null, pendingSeat: {to: null, at: 0}, beginSeatSwitch() {}, endSeatSwitch() {}};
  const layout = computeLayout(1920, 1080, 1, 260);
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {mode: "room"}, roomLayout: () => layout, switchScene() {}}) as unknown as Scenes,
    roomRoles: () => ({registerAudienceViewSwitch() {}}) as unknown as AreaTypes["roomRoles"],
    roomSidebar: () => ({roomPublic: () => null}) as unknown as AreaTypes["roomSidebar"],
    look: () => ({currentLook: () => ({})}) as unknown as AreaTypes["look"],
    hallNotice: () => ({show() {}, current: () => null, closeDialogs() {}}),
  };
  const deps = createRegistry({bridge, clock, storage: {} as never, win: window, store: store as never, appInfo: {} as never, version: {} as never}, factories);
  const seats = deps.area("seats");
  seats.renderAudienceRow();
  const row = document.getElementById("audience-row")!;

  // `event(f)`: the state the store holds at frame f.
  const run = (event: (f: number) => State | null): Figures => {
    const times: number[] = [];
    let writes = 0;
    const observer = new MutationObserver(() => undefined);
    observer.observe(row, {subtree: true, childList: true, characterData: true, attributes: true});
    for (let f = 0; f < frames; f++) {
      const next = event(f);
      if (next !== null) store.state = next;
      const t0 = performance.now();
      seats.fohSeatNotices();
      seats.renderAudienceRow();
      // The style and layout the writes cause, as the frame's paint would.
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
      writes += observer.takeRecords().length;
    }
    observer.disconnect();
    times.sort((a, b) => a - b);
    return {frames, writes, p50_ms: times[Math.floor(frames * 0.5)]!, p99_ms: times[Math.floor(frames * 0.99)]!};
  };
  return {
    // The same state object every frame: nothing to read.
    same_state: run(() => null),
    // A new state object every 18th frame (the store reads every 300 ms), the same listeners.
    new_states: run((f) => (f % 18 === 0 ? roomState((id) => `listener${id}`, 3600 - f) : null)),
    // And every 600th frame a listener renamed: the row rebuilt.
    renamed: run((f) => (f % 18 === 0 ? roomState((id) => (id === 7 ? `listener${id}-${Math.floor(f / 600)}` : `listener${id}`), 3600 - f) : null)),
  };
}

(window as unknown as {__tvSeatsBench: typeof bench}).__tvSeatsBench = bench;
