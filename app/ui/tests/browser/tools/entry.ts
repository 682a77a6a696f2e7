// The product's start with the fake host, and window.__tools for the band
// tools' browser test and benchmark: a room entered as the join flow does, the
// engine's metronome, meters and recording changed at will, where a unit of
// the open device panel lands in the window, and the tools' frames timed.
import {AREAS} from "../../../src/areas";
import type {BandToolsArea} from "../../../src/band/tools_area";
import {createPage} from "../../../src/page";
import {currentDevice, drawPanel, openPanelKind} from "../../../src/panels/panels";
import type {FakeHost} from "../../fake-host/fake_host";
import {enteredRoom} from "../../fake-host/room_presence";
import type {Json} from "../../fake-host/snapshot";
import {DIRECTION_VECTORS, type Direction} from "../../../src/world/scene";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

const deps = createPage({win: window, factories: AREAS});
deps.area("startup").startPage();
const area = (): BandToolsArea => deps.area("bandTools") as BandToolsArea;

const tools = {
  enter(others: Array<{id: number; name: string}>): void {
    fake.setState({room: "ABC123", room_id: 42});
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    const relay = (): void => {
      if (fake.snapshot.in_room === true) enteredRoom(fake, others);
      else window.setTimeout(relay, 50);
    };
    window.setTimeout(relay, 100);
  },
  scene: (): string => deps.area("scenes").world.mode,
  setMetronome(patch: Record<string, Json>): void {
    const room = fake.snapshot.room_state as Record<string, Json>;
    fake.setState({room_state: {...room, metronome: {...(room.metronome as Record<string, Json>), ...patch}}});
  },
  meters: (patch: Record<string, Json>): void => fake.meters(patch),
  recording: (recording: Json): void => fake.setState({recording}),
  sent: (): string => JSON.stringify(fake.metronome.sent),
  panel: (): string | null => openPanelKind(),
  bpm: (): number => area().metronome.bpm,
  /** Window pixels of panel unit (u, v) while a panel is open. */
  panelAt(u: number, v: number): [number, number] {
    const canvas = document.getElementById("game") as HTMLCanvasElement;
    const rect = canvas.getBoundingClientRect();
    const device = currentDevice()!;
    const base = deps.area("scenes").displayScale();
    const k = rect.width / canvas.width;
    return [rect.left + (device.offset[0] + 3 * u) * base * k, rect.top + (device.offset[1] + 3 * v) * base * k];
  },
  /**
   * `n` frames of the tabs and the bar, each after a new state object whose
   * metronome changed (as the store's reads give it) taken by the tools'
   * listener: each frame's milliseconds, sorted; and the store's listeners
   * (every area's, the tools' among them) alone.
   */
  bench(n: number): {tools: number[]; listeners: number[]} {
    const tools: number[] = [];
    const listeners: number[] = [];
    for (let i = 0; i < n; i++) {
      const state = deps.store.state!;
      const room = state.room_state as Record<string, Json>;
      const metronome = {...(room.metronome as Record<string, Json>), bpm: 100 + (i % 40), accents: i % 16};
      deps.store.state = {...state, room_state: {...room, metronome}, metronome_beat_one_ago_ms: i % 500};
      const t0 = performance.now();
      deps.store.notifyStateListeners();
      const t1 = performance.now();
      area().refreshTools();
      area().refreshMetroBar();
      tools.push(performance.now() - t1);
      listeners.push(t1 - t0);
    }
    return {tools: tools.sort((a, b) => a - b), listeners: listeners.sort((a, b) => a - b)};
  },
  /** `n` frames of the open panel drawn on the world canvas and read back: milliseconds, sorted. */
  panelBench(n: number): number[] {
    const canvas = document.getElementById("game") as HTMLCanvasElement;
    const ctx = canvas.getContext("2d")!;
    const base = deps.area("scenes").displayScale();
    const times: number[] = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      drawPanel({ctx, width: canvas.width / base, height: canvas.height / base, base});
      ctx.getImageData(0, 0, 1, 1);
      times.push(performance.now() - t);
    }
    return times.sort((a, b) => a - b);
  },
  /** The same panel's layout alone (its draw into the panel's draw api, nothing painted). */
  panelLayoutBench(n: number): number[] {
    const device = currentDevice()!;
    const times: number[] = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      device.layout();
      times.push(performance.now() - t);
    }
    return times.sort((a, b) => a - b);
  },
  /** Stands the own figure on a free cell beside the room's metronome, facing it. */
  faceMetronome(): boolean {
    const world = deps.area("scenes").world;
    const player = world.player;
    if (!player) return false;
    const metronome = world.scene.objects.find((o) => (o as {id?: string}).id === "metronome");
    if (!metronome) return false;
    for (let y = 0; y < world.scene.h; y++) {
      for (let x = 0; x < world.scene.w; x++) {
        if (world.blocked(x, y, player) !== null) continue;
        for (const dir of Object.keys(DIRECTION_VECTORS) as Direction[]) {
          const [dx, dy] = DIRECTION_VECTORS[dir];
          const ahead = world.blocked(x + dx, y + dy, player);
          if (ahead?.kind !== "object" || ahead.object !== metronome) continue;
          Object.assign(player, {x, y, px: x, py: y, dir, moving: false, from: {x, y}});
          return true;
        }
      }
    }
    return false;
  },
  /** The own seat, as the engine's roster says it. */
  seat(seat: string): void {
    const room = fake.snapshot.room_state as Record<string, Json>;
    const members = (room.members as Array<Record<string, Json>>).map((m) => (m.id === room.you ? {...m, seat} : m));
    fake.setState({room_state: {...room, members}});
  },
  press(id: string): void {
    const c = currentDevice()?.controls.find((k) => k.id === id);
    if (c === undefined) throw new Error(`no control ${id}`);
    currentDevice()!.pointerDown(c.x + c.w / 2, c.y + c.h / 2);
  },
};
Object.defineProperty(window, "__tools", {value: tools, writable: false, configurable: false});
