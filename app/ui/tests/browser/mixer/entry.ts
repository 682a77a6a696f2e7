// The product's start with the fake host, and window.__mixer for the mixer
// strip's browser test and benchmark: a room of N entered on the fake engine,
// band rows made from its members every frame as the sidebar will make them,
// the strip placed on the room layout the canvas fitting will hand it, and a
// small monitor model in place of the mixer model's area that reads the
// engine's channels and levels and keeps changes locally.
import {AREAS, type MixerModel} from "../../../src/areas";
import type {Band, BandRow, ChannelRow, ChannelSettings, Level, RoomSpace} from "../../../src/audio-ui/mixer_types";
import {drawFader} from "../../../src/audio-ui/mixer_draw";
import {computeLayout} from "../../../src/core/layout";
import {start} from "../../../src/start";
import {deviceRatio} from "../../../src/world/fit";
import type {FakeHost} from "../../fake-host/fake_host";
import {enteredRoom} from "../../fake-host/room_presence";
import type {Json} from "../../fake-host/snapshot";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

const rate = (ms: number | null): Level | null => (ms === null ? null : ms <= 25 ? "green" : ms <= 50 ? "yellow" : "red");
const DEFAULT: ChannelSettings = {db: 0, mute: false, solo: false, pan: 0, hicut: 0};
type State = Record<string, unknown> | null;
let readState: () => State = () => null;
const local = new Map<string, Partial<ChannelSettings>>();
let master = {db: 0, mute: false};
let space: RoomSpace = {auto_pan: true, reverb: 0};

const members = (): Array<Record<string, unknown>> => {
  const room = readState()?.room_state as {members?: Array<Record<string, unknown>>} | undefined;
  return room?.members ?? [];
};
const levelOf = (key: string): number => {
  const s = readState();
  const pick = (v: unknown): number => (typeof v === "number" ? v : -60);
  if (key === "master") return pick(s?.monitor_level);
  if (key === "me") return Math.max(-60, ...((s?.input_levels as number[] | undefined) ?? []).map(pick));
  const found = ((s?.stream_levels as Array<[number, number | null]> | undefined) ?? []).find(([id]) => String(id) === key);
  return pick(found?.[1]);
};

const placeholderMix = AREAS.mixerModel;
(AREAS as {mixerModel: typeof AREAS.mixerModel}).mixerModel = (deps): MixerModel => ({
  ...(placeholderMix(deps) as MixerModel),
  channelRows(): ChannelRow[] {
    return members()
      .filter((m) => m.metronome === true || m.pgm)
      .map((m) => ({key: String(m.id), kind: m.metronome === true ? "metronome" : "backing", name: m.metronome === true ? "節拍器" : String(m.name), settings: DEFAULT, pgm: (m.pgm as Record<string, unknown>) ?? null}));
  },
  channel: (source) => {
    const pairs = (readState()?.channels as Array<[number, ChannelSettings]> | undefined) ?? [];
    const engine = pairs.find(([id]) => String(id) === source)?.[1];
    return {...DEFAULT, ...engine, ...local.get(source)};
  },
  setChannel: (source, changes) => void local.set(source, {...local.get(source), ...changes}),
  space: () => space,
  setSpace: (changes) => void (space = {...space, ...changes}),
  masterDb: () => master.db,
  masterMute: () => master.mute,
  setMaster: (changes) => void (master = {...master, ...changes}),
  meterLevel: levelOf,
  meterClip: (key) => levelOf(key) >= -1.05,
});
// The ratings' thresholds for the sources' latency (the link rating's area comes later).
const ratings = AREAS.linkRating;
(AREAS as {linkRating: typeof AREAS.linkRating}).linkRating = (deps) => ({...ratings(deps), rateLatency: (ms) => rate(ms)});

const deps = start(window)!;
readState = () => deps.store.state;
const strip = () => deps.area("mixer");
// The strip takes this page's band alone: the sidebar's, made from the
// stand-in model above, would take turns with it.
let feeding = false;
const render = strip().renderMixerStrip.bind(strip());
strip().renderMixerStrip = (band) => {
  if (feeding) render(band);
};


/** The band rows as the sidebar makes them from the roster and the ratings. */
function band(): Band {
  const s = readState();
  const you = (s?.room_state as {you?: number} | undefined)?.you;
  const looks = (s?.looks as Record<string, string> | undefined) ?? {};
  const rows: BandRow[] = [];
  const roster = members().filter((m) => m.metronome !== true && !m.pgm);
  for (const m of roster) {
    const own = m.id === you;
    const lost = m.lost === true;
    const ms = lost ? null : typeof m.rtt_ms === "number" ? m.rtt_ms + 8 : null;
    const q = (m.q as {up?: Level; down?: Level} | undefined) ?? {};
    const labels = lost ? ["斷線"] : q.up === "red" ? ["上傳不穩"] : [];
    const row: BandRow = {
      key: own ? "me" : String(m.id),
      name: String(m.name),
      me: own,
      sound: m.silent !== true,
      selfMuted: m.muted === true,
      echoPaused: m.echo_paused === true,
      lost,
      net: m.net ?? null,
      inst: (m.inst as string | undefined) ?? null,
      look: looks[String(m.id)],
      link: {ms, latency: rate(ms), up: lost ? null : q.up ?? "green", down: lost ? null : q.down ?? "green", labels, lost},
    };
    rows.push(row);
  }
  const capacity = (s?.room_state as {capacity?: number} | undefined)?.capacity ?? rows.length;
  return {rows, title: `團員 ${rows.length}/${capacity}`, room: ""};
}

let running = false;
const place = (): void => {
  strip().setMixerLayout(computeLayout(window.innerWidth, window.innerHeight, deviceRatio(window.devicePixelRatio), 260));
};
const frame = (): void => {
  feeding = true;
  try {
    strip().renderMixerStrip(band());
  } finally {
    feeding = false;
  }
  window.requestAnimationFrame(frame);
};

const NAMES = ["小鼓手阿二", "<b>貝斯</b>阿三", "keys", "Wei-Lun", "歌手小美", "吉他阿傑", "薩克斯風老王", "小提琴", "長笛", "打擊樂"];
const INSTRUMENTS = ["d", "b", "k", "eg", "v", "ag", "s", "w", "o", "d"];

const mixer = {
  /** Enters a room of `size` members (the user first), with the metronome and, when `backing`, a backing track. */
  enter(size: number, backing = false): void {
    fake.setState({room: "ABC123", room_id: 42, in_room: true});
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    window.setTimeout(() => {
      enteredRoom(fake, NAMES.slice(0, size - 1).map((name, i) => ({id: i + 2, name})));
      const room = fake.snapshot.room_state as Record<string, Json>;
      const list: Array<Record<string, Json>> = (room.members as Array<Record<string, Json>>).map((m, i) => ({...m, rtt_ms: 12 + i * 9, net: i % 3 === 0 ? "wired" : "wifi", inst: INSTRUMENTS[i] ?? null}));
      list.push({id: 40, name: "", metronome: true});
      if (backing) list.push({id: 41, name: "小鼓手阿二", pgm: {of: 2, track: "music"}});
      const levels: Json[] = list.map((m, i) => [m.id as number, -48 + ((i * 11) % 50)]);
      fake.setState({room_state: {...room, capacity: 8, members: list}, channels: list.map((m) => [m.id as number, {db: 0, hicut: 0, mute: false, pan: 0, solo: false}])});
      fake.meters({stream_levels: levels, input_levels: [-20], monitor_level: -9, report: {rtt_ms: 20, streams: [{source: 41, target_ms: 60, codec_ms: 2.5}], late: 0, lost: 0, received: 0, rejected: 0, sent: 0}});
      if (!running) {
        running = true;
        place();
        window.addEventListener("resize", place);
        window.requestAnimationFrame(frame);
      }
    }, 100);
  },
  scene: (): string => deps.area("scenes").world.mode,
  /** Patches member `id` of the room (rtt, lost, muted …). */
  member(id: number, patch: Record<string, Json>): void {
    const room = fake.snapshot.room_state as Record<string, Json>;
    const list = (room.members as Array<Record<string, Json>>).map((m) => (m.id === id ? {...m, ...patch} : m));
    fake.setState({room_state: {...room, members: list}});
  },
  channel(id: number, settings: Partial<ChannelSettings>): void {
    local.set(String(id), {...local.get(String(id)), ...settings});
  },
  meters(levels: Array<[number, number | null]>, monitor: number | null = -9): void {
    fake.meters({stream_levels: levels as Json, monitor_level: monitor});
  },
  popup: (): string => strip().mixerPopupOpen(),
  /** One frame's work as the sidebar does it, for the benchmark: the strip drawn from the band. */
  render(): void {
    strip().renderMixerStrip(band());
  },
  band,
  /** Whether the fader drawing puts any ink down (it is the mixer model's to draw). */
  faderDrawn(): boolean {
    const canvas = document.createElement("canvas");
    canvas.width = 32;
    canvas.height = 60;
    const ctx = canvas.getContext("2d")!;
    drawFader(ctx, 16, 0, 0, 5, 50);
    return ctx.getImageData(0, 0, 32, 60).data.some((v, i) => i % 4 === 3 && v > 0);
  },
};
Object.defineProperty(window, "__mixer", {value: mixer, writable: false, configurable: false});
