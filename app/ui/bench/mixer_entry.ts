// The mixer strip benchmark's page script (bundled by mixer_bench.mjs, never
// shipped): a full room on the fake host (ten members, the metronome and a
// backing track, the master: 13 tracks), the strip drawn every frame from
// band rows as the sidebar hands them, a "meters" event merged every sixth
// frame (10 Hz at 60 frames a second) into a monitor model that falls 20 dB
// a second between them as the mixer model's does.
import {AREAS, createRegistry, type AreaFactories, type MixerModel, type Scenes} from "../src/areas";
import type {Band, BandRow, ChannelRow, ChannelSettings} from "../src/audio-ui/mixer_types";
import {createBridge, type NativeBridge} from "../src/bridge/bridge";
import type {Clock} from "../src/core/clock";
import {computeLayout} from "../src/core/layout";
import {PageState} from "../src/core/state";
import {createStorage} from "../src/core/storage";
import {createFakeHost} from "../tests/fake-host/fake_host";
import type {Json} from "../tests/fake-host/snapshot";

let now = 0;
const clock: Clock = {now: () => now, wall: () => Date.now(), setTimeout: () => 0, clearTimeout: () => {}, frame: () => 0, cancelFrame: () => {}};
const DEFAULT: ChannelSettings = {db: 0, mute: false, solo: false, pan: 0, hicut: 0};

interface Figures {
  frames: number;
  writes: number;
  /** Elements other than meter fills written. */
  otherWrites: number;
  layoutReads: number;
  p50_ms: number;
  p99_ms: number;
}

const LAYOUT_READS = ["offsetWidth", "offsetHeight", "offsetLeft", "offsetTop", "clientWidth", "clientHeight", "scrollWidth", "scrollHeight", "scrollLeft", "scrollTop"] as const;
let counting = false;
let reads = 0;
function countLayoutReads(): void {
  for (const name of LAYOUT_READS) {
    for (const proto of [HTMLElement.prototype, Element.prototype]) {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      if (!d?.get) continue;
      const get = d.get;
      Object.defineProperty(proto, name, {...d, get(this: Element) {
        if (counting) reads++;
        return get.call(this);
      }});
    }
  }
  const rect = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function (this: Element) {
    if (counting) reads++;
    return rect.call(this);
  };
}

async function bench(frames: number): Promise<Record<string, Figures>> {
  const fake = createFakeHost();
  const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  fake.preset.inRoom(10, "guest");
  const room = fake.snapshot.room_state as Record<string, Json>;
  const members: Array<Record<string, Json>> = (room.members as Array<Record<string, Json>>).map((m, i) => ({...m, rtt_ms: 10 + i * 6, net: i % 2 ? "wifi" : "wired"}));
  members.push({id: 40, name: "", metronome: true, metronome_of: 1}, {id: 41, name: "member3", pgm: {of: 3, track: "music"}});
  fake.setState({room_state: {...room, members}});
  await store.connectEngine();

  // The monitor model's share: levels from the stream-levels listener, falling between events.
  const shown = new Map<string, number>();
  let last = now;
  bridge.onStreamLevels((levels) => {
    for (const [id, dB] of levels as Array<[number, number | null]>) if (dB !== null && dB > (shown.get(String(id)) ?? -60)) shown.set(String(id), dB);
  });
  const advance = (): void => {
    const fall = ((now - last) / 1000) * 20;
    last = now;
    for (const [key, dB] of shown) shown.set(key, Math.max(-60, dB - fall));
  };
  const channels: ChannelRow[] = [
    {key: "41", kind: "backing", name: "member3", settings: DEFAULT, pgm: {of: 3, track: "music"}},
    {key: "40", kind: "metronome", name: "節拍器", settings: DEFAULT, pgm: null},
  ];
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {mode: "room"}}) as unknown as Scenes,
    mixerModel: (deps) => ({
      ...(AREAS.mixerModel(deps) as MixerModel),
      channelRows: () => channels,
      meterLevel: (key: string) => shown.get(key) ?? -60,
    }),
  };
  const deps = createRegistry({bridge, clock, storage: createStorage(() => null), win: window, store, appInfo: {} as never, version: {} as never}, factories);
  const strip = deps.area("mixer");
  strip.setMixerLayout(computeLayout(1920, 1080, 1, 260));
  const row = (id: number): BandRow => ({
    key: id === 2 ? "me" : String(id),
    me: id === 2,
    name: `member${id}`,
    sound: true,
    inst: "eg",
    link: {ms: 20 + id, latency: id > 8 ? "yellow" : "green", up: "green", down: "green", labels: [], lost: false},
  });
  const band: Band = {rows: Array.from({length: 10}, (_, i) => row(i + 1)), title: "團員 10/10", room: ""};
  strip.renderMixerStrip(band);
  const root = document.getElementById("mixer-strip")!;
  countLayoutReads();

  const take = (withEvent: boolean): {events: Figures; between: Figures} => {
    const kinds = {events: {times: [] as number[], writes: 0, otherWrites: 0, reads: 0}, between: {times: [] as number[], writes: 0, otherWrites: 0, reads: 0}};
    const observer = new MutationObserver(() => undefined);
    observer.observe(root, {subtree: true, childList: true, characterData: true, attributes: true});
    for (let f = 0; f < frames; f++) {
      now += 1000 / 60;
      const event = f % 6 === 0;
      const kind = event && withEvent ? kinds.events : kinds.between;
      reads = 0;
      const t0 = performance.now();
      if (event && withEvent) {
        fake.meters({stream_levels: Array.from({length: 12}, (_, i): Json => [i < 10 ? i + 1 : 30 + i, -50 + ((f * 7 + i * 13) % 48)])});
      }
      advance();
      counting = true;
      strip.renderMixerStrip(band);
      counting = false;
      // The style and layout the writes cause, as the frame's paint would.
      void document.body.offsetHeight;
      kind.times.push(performance.now() - t0);
      kind.reads += reads;
      const records = observer.takeRecords();
      kind.writes += records.length;
      kind.otherWrites += records.filter((r) => !(r.target as Element).classList?.contains("mx-meter-fill")).length;
    }
    observer.disconnect();
    const figures = (k: typeof kinds.events): Figures => {
      const times = [...k.times].sort((a, b) => a - b);
      const n = times.length;
      return {frames: n, writes: k.writes, otherWrites: k.otherWrites, layoutReads: k.reads, p50_ms: times[Math.floor(n * 0.5)] ?? 0, p99_ms: times[Math.floor(n * 0.99)] ?? 0};
    };
    return {events: figures(kinds.events), between: figures(kinds.between)};
  };
  take(true); // warm-up
  const withEvents = take(true);
  return {event_frames: withEvents.events, between_events: withEvents.between, no_events: take(false).between};
}

Object.assign(window, {__tvMixerBench: bench});
