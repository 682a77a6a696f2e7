// The hall page with the fake host, the room previews painted from the real
// catalogue, drawn by an animation-frame loop that calls hallFrame as the
// world's frame loop will. window.__hall lets a test set the lobby up and the
// benchmark time a state merge with the redraw behind it.
import {createPage} from "../../../src/page";
import {imagesLoaded} from "../../../src/gfx/sprites";
import {loadFont} from "../../../src/gfx/text";
import type {HallPage} from "../../../src/hall/hall_page";
import {registerWorldPictures} from "../../../src/world/world_page";
import type {FakeHost} from "../../fake-host/fake_host";

const win = window as Window & typeof globalThis;
const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("member1");
// A member who asked the community invitation not to come again: it would cover the street.
localStorage.setItem("tv-community-hide", "1");
const deps = createPage({win});
document.getElementById("boot-screen")?.setAttribute("hidden", "");
registerWorldPictures();
const hall = deps.area("hall") as HallPage;
let frames = 0;
let running = true;

const ready = (async () => {
  await Promise.all([imagesLoaded(), loadFont(() => undefined, {clock: deps.clock, bridge: deps.bridge, fonts: document.fonts})]);
  await deps.store.connectEngine();
  deps.area("hallDialogs").state.on = true;
  const tick = (): void => {
    if (!running) return;
    frames += 1;
    hall.hallFrame();
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;
})();

/** Lets the state loop read what the fake engine now holds, then draws a frame. */
async function settle(): Promise<void> {
  await deps.store.pollState();
  hall.hallFrame();
}

(window as unknown as {__hall: unknown}).__hall = {
  ready,
  frames: () => frames,
  async lobby(rooms: number, announcements = true) {
    fake.preset.lobby({rooms, announcements, now: Date.now()});
    await settle();
  },
  async gm() {
    fake.preset.gm();
    await settle();
  },
  settle,
  /** The service's list again with one room's head count changed. */
  async people(id: number, people: number) {
    const rooms = (fake.snapshot.events as {rooms: {rooms: Array<Record<string, unknown>>}}).rooms.rooms.map((r) => (r.id === id ? {...r, people} : r));
    fake.service.publish("rooms", {rooms} as never);
    await settle();
  },
  offset: () => hall.marquee.item?.id ?? null,
  /**
   * The lobby chat: `count` more lines from members 2–4 (every `mentionEvery`th
   * naming member1), then published; each line said a minute after the last.
   */
  async chat(count: number, mentionEvery = 0) {
    const chat = fake.service.lobbyChat;
    let at = Date.now() - count * 60_000;
    chat.now = () => (at += 60_000);
    const mention = {mentions: [{account_id: "acct-1", name: "member1"}]};
    chat.fill(count, (seq) => (mentionEvery > 0 && seq % mentionEvery === 0 ? mention : {}));
    await settle();
  },
  /** One line of another member, said now, with what else it carries. */
  async say(account: string, name: string, text: string, extra: Record<string, unknown> = {}) {
    const chat = fake.service.lobbyChat;
    chat.now = () => Date.now();
    chat.add(account, name, text, extra as never);
    chat.publish();
    await settle();
  },
  /** The lobby chat's POSTs: refused with 429 while set. */
  refuseChat(on: boolean) {
    fake.service.lobbyChat.refuse = on ? {status: 429} : null;
  },
  /**
   * As bench, with the lobby chat open: each state event carries the 50
   * lines of the chat's segment, the newest line's text alternating, so the
   * section draws that one line again. Milliseconds per run, p50 and p99.
   */
  async benchChat(n: number) {
    running = false;
    const snapshot = JSON.parse(JSON.stringify(fake.snapshot)) as Record<string, unknown>;
    for (const key of ["input_levels", "stream_levels", "monitor_level", "live_level", "report", "device_latency_ms", "metronome_beat_one_ago_ms"]) delete snapshot[key];
    const texts = [0, 1].map((k) => {
      const copy = JSON.parse(JSON.stringify(snapshot)) as {events: {lobby_chat: {messages: Array<Record<string, unknown>>}}};
      const lines = copy.events.lobby_chat.messages;
      lines[lines.length - 1]!.text = k === 0 ? "今晚誰要來 jam?" : "今晚誰要來 jam?我帶鼓";
      return JSON.stringify({type: "state", data: copy});
    });
    const batch = 10;
    const samples: number[] = [];
    for (let s = 0; s < 20 + n; s++) {
      const t0 = performance.now();
      for (let j = 0; j < batch; j++) {
        fake.emitText(texts[(s * batch + j) % 2]!);
        await deps.store.pollState();
        hall.hallFrame();
      }
      if (s >= 20) samples.push((performance.now() - t0) / batch);
    }
    samples.sort((a, b) => a - b);
    running = true;
    requestAnimationFrame(function tick() {
      if (!running) return;
      frames += 1;
      hall.hallFrame();
      requestAnimationFrame(tick);
    });
    return {p50: samples[Math.floor(samples.length / 2)]!, p99: samples[Math.min(samples.length - 1, Math.floor(samples.length * 0.99))]!, lines: document.querySelectorAll(".lc-line").length};
  },
  chatAsked: () => [...fake.service.lobbyChat.asked],
  chatPosted: () => JSON.parse(JSON.stringify(fake.service.lobbyChat.posted)) as unknown[],
  /**
   * A state event merged by the bridge, read by the store and drawn by the
   * hall, `n` times: with `change` one card's count alternates, else the
   * same state comes again; with `layout` the style and layout it causes
   * are forced after each. Milliseconds per run, p50 and p99 over batches.
   */
  async bench(n: number, change: boolean, layout = false) {
    running = false;
    const snapshot = fake.snapshot as Record<string, unknown>;
    const rooms = ((snapshot.events as {rooms: {rooms: Array<Record<string, unknown>>}}).rooms.rooms);
    const texts = [0, 1].map((k) => {
      const copy = JSON.parse(JSON.stringify(snapshot)) as Record<string, unknown>;
      for (const key of ["input_levels", "stream_levels", "monitor_level", "live_level", "report", "device_latency_ms", "metronome_beat_one_ago_ms"]) delete copy[key];
      const list = (copy.events as {rooms: {rooms: Array<Record<string, unknown>>}}).rooms.rooms;
      if (change) list[3]!.people = k + 1;
      return JSON.stringify({type: "state", data: copy});
    });
    void rooms;
    const batch = 10;
    const samples: number[] = [];
    for (let s = 0; s < 20 + n; s++) {
      const t0 = performance.now();
      for (let j = 0; j < batch; j++) {
        fake.emitText(texts[(s * batch + j) % 2]!);
        await deps.store.pollState();
        hall.hallFrame();
        // The style and layout the change costs, which the browser would do at the frame's paint.
        if (layout) void document.body.offsetHeight;
      }
      if (s >= 20) samples.push((performance.now() - t0) / batch);
    }
    samples.sort((a, b) => a - b);
    running = true;
    requestAnimationFrame(function tick() {
      if (!running) return;
      frames += 1;
      hall.hallFrame();
      requestAnimationFrame(tick);
    });
    return {p50: samples[Math.floor(samples.length / 2)]!, p99: samples[Math.min(samples.length - 1, Math.floor(samples.length * 0.99))]!};
  },
};
