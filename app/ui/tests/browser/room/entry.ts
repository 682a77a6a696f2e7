// The product's start with the fake host, and window.__room for the room
// entry's browser test: enter a room as the join flow does, the engine's room
// state with another member, that member's moves, and a look at the figures.
import {start} from "../../../src/start";
import type {FakeHost} from "../../fake-host/fake_host";
import {enteredRoom, memberMoved, type Place} from "../../fake-host/room_presence";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");
// "?platform=macos": the system that asks for the microphone.
const platform = new URLSearchParams(location.search).get("platform");
if (platform !== null) fake.setAppInfo({platform});

// Each animation frame's whole run (the roster sync and the world frame among
// its steps), kept while the benchmark records.
const frameMs: number[] = [];
let recording = false;
const raf = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (fn) =>
  raf((t) => {
    const t0 = performance.now();
    fn(t);
    if (recording) frameMs.push(performance.now() - t0);
  });

const deps = start(window)!;

// The roster sync's own share of each frame.
const rosterMs: number[] = [];
const entry = deps.area("roomEntry");
const sync = entry.syncRoster.bind(entry);
entry.syncRoster = (now) => {
  const t0 = performance.now();
  sync(now);
  if (recording) rosterMs.push(performance.now() - t0);
};

const room = {
  enter(others: Array<{id: number; name: string; at?: Place}>): void {
    fake.setState({room: "ABC123", room_id: 42});
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    // The relay's room, 100 ms on, reaches a page that said it is in the room.
    const relay = (): void => {
      if (fake.snapshot.in_room === true) enteredRoom(fake, others);
      else window.setTimeout(relay, 50);
    };
    window.setTimeout(relay, 100);
  },
  moved: (id: number, at: Place): void => memberMoved(fake, id, at),
  /** The engine waits for the system's microphone permission (or no longer). */
  micPending: (on: boolean): void => fake.setState({mic_pending: on}),
  look(): string {
    const world = deps.area("scenes").world;
    return JSON.stringify({
      scene: world.mode,
      entering: deps.area("roomEntry").entering(),
      others: world.others.map((c) => ({id: c.id, name: c.name, x: c.x, y: c.y, moving: c.moving})),
      player: world.player && {x: world.player.x, y: world.player.y},
      presence: fake.presence.presence,
      move: fake.presence.move,
      capture: fake.presence.capture,
      sentCaptures: fake.sent.filter((c) => c.cmd === "audio.capture").length,
    });
  },
  /** `members` others walking about for `ms`: each frame's time and the roster sync's, sorted. */
  async bench(members: number, ms: number): Promise<{frames: number[]; roster: number[]}> {
    const spot = (i: number, k: number): Place => ({x: 2 + ((i * 3 + k) % 14), y: 5 + ((i + k) % 4), d: k % 2 ? "left" : "down"});
    let k = 0;
    const timer = window.setInterval(() => {
      k += 1;
      for (let i = 0; i < members; i++) fake.moves[String(i + 2)] = {...spot(i, k)};
      fake.send.moves(fake.moves);
    }, 150);
    frameMs.length = 0;
    rosterMs.length = 0;
    recording = true;
    await new Promise((done) => window.setTimeout(done, ms));
    recording = false;
    window.clearInterval(timer);
    const sorted = (list: number[]) => [...list].sort((a, b) => a - b);
    return {frames: sorted(frameMs), roster: sorted(rosterMs)};
  },
  walk(code: string): void {
    window.dispatchEvent(new KeyboardEvent("keydown", {code, bubbles: true}));
    window.setTimeout(() => window.dispatchEvent(new KeyboardEvent("keyup", {code, bubbles: true})), 120);
  },
};
Object.defineProperty(window, "__room", {value: room, writable: false, configurable: false});
