// The scene tests' page script: the product's start, and a read-only look at
// the page's state for the tests that drive the real shell. Never shipped.
import {METER_COLOURS} from "../../src/audio-ui/setup_model";
import {currentDevice} from "../../src/panels/panels";
import {start} from "../../src/start";
import {deviceRatio} from "../../src/world/fit";

// What the sign-in screen showed, watched from before the page starts: "google"
// when the button to sign in was on screen, "waiting" while the engine read the
// stored sign-in, each once, in order.
const signInShown: string[] = [];
new MutationObserver(() => {
  const screen = document.getElementById("signin");
  if (!screen?.classList.contains("show")) return;
  const google = screen.querySelector(".signin-google") as HTMLElement | null;
  const view = google && !google.hidden ? "google" : "waiting";
  if (!signInShown.includes(view)) signInShown.push(view);
}).observe(document, {subtree: true, childList: true, attributes: true, attributeFilter: ["class", "hidden"]});

const deps = start(window);

// The routes the page posted and how the engine answered, newest last: a
// spy on the bridge that changes nothing the page sees.
const routes: Array<{path: string; body: unknown; ok: boolean; error?: string}> = [];
if (deps?.bridge.native) {
  const bridge = deps.bridge;
  const api = bridge.api.bind(bridge);
  bridge.api = async (path: string, body?: unknown) => {
    if (body === undefined) return api(path);
    try {
      const value = await api(path, body);
      routes.push({path, body, ok: true});
      return value;
    } catch (e) {
      routes.push({path, body, ok: false, error: String((e as Error)?.message ?? e)});
      throw e;
    }
  };
}

// The band the sidebar last handed the strip (every frame in the room): a
// spy on the strip's area that changes nothing it draws.
let lastBand: {title: string; rows: number} | null = null;
if (deps) {
  const strip = deps.area("mixer");
  const render = strip.renderMixerStrip.bind(strip);
  strip.renderMixerStrip = (band) => {
    lastBand = {title: band.title, rows: band.rows.length};
    render(band);
  };
}

// The room sidebar as shown: whether it is, its title and clock, and the band's title.
function sidebar(): string {
  const text = (id: string): string | null => document.getElementById(id)?.textContent ?? null;
  return JSON.stringify({shown: document.body.classList.contains("studio"), title: text("sb-title"), clock: text("sb-clock"), band: lastBand});
}

const LIT = new Set<string>([METER_COLOURS.red[0], METER_COLOURS.yellow[0], METER_COLOURS.green[0]]);

// The open canvas panel as its frame lays it out: its kind, the input row's
// text, how many segments input 1's meter lights, each control's centre in
// the window's pixels (for a real click) and the channels the page saw sent.
function panel(): unknown {
  const device = currentDevice();
  if (!device || device.kind === null || !deps) return null;
  const made = device.layout();
  const canvas = document.getElementById("game");
  if (!made || !canvas) return {kind: device.kind};
  const rect = canvas.getBoundingClientRect();
  const zoom = deps.area("scenes").displayScale() / deviceRatio(window.devicePixelRatio);
  const [ox, oy] = device.offset;
  const points: Record<string, [number, number]> = {};
  for (const c of device.controls) {
    points[c.id] = [Math.round(rect.left + (ox + (c.x + c.w / 2) * 3) * zoom), Math.round(rect.top + (oy + (c.y + c.h / 2) * 3) * zoom)];
  }
  const input = made.labels.find((l) => l.y === 114 + 9.5 && l.x === 136)?.text ?? null;
  // Input 1's meter: the first meter's column, its segments lit.
  const meter = made.ops.filter((o) => o.y >= 65 && o.y < 91 && o.w === 8 && o.x < 40);
  const meter1 = meter.filter((o) => LIT.has(o.colour)).length;
  // The channels sent as the page last heard from the engine.
  const sent = (deps.store.state as {inputs?: unknown} | null)?.inputs ?? null;
  return {kind: device.kind, input, meter1, points, sent};
}

function inspect(): string {
  const bridge = deps?.bridge;
  if (!bridge || !bridge.native) return JSON.stringify({bridge: bridge ? "prototype" : "blocked", mode: null, full: false, pending: 0});
  const {mode, full, pending} = bridge.inspect();
  // The world's scene ("lobby" behind the hall), null before start-up switched to one.
  const scene = deps!.area("scenes").world.mode || null;
  return JSON.stringify({bridge: "native", mode, full, pending, scene, panel: panel(), routes: routes.slice(-5)});
}

// The page reads the engine's state once, as start-up's handshake will: an
// engine event that came before the page listened is gone, and an idle
// engine sends "state" again only when it changes. Answers the look after it.
async function readState(): Promise<string> {
  const bridge = deps?.bridge;
  if (bridge?.native) await bridge.api("/api/state");
  return inspect();
}

// The shell's app_info as the page reads it (through the page's own cache),
// and the outside links the page would offer.
async function appInfo(): Promise<string> {
  const bridge = deps?.bridge;
  if (!deps || !bridge || !bridge.native) return JSON.stringify(null);
  return JSON.stringify({info: await deps.appInfo.info(), links: await deps.appInfo.links()});
}

// The login poll's last status (mode, signed_in, waiting_storage, error) once
// it read one, and what the sign-in screen showed so far.
function signIn(): string {
  const poll = deps?.area("boot").poll;
  return JSON.stringify({checked: poll?.checked === true, status: poll?.state ?? null, shown: signInShown});
}

// The engine's state as the page's bridge holds it, only the parts named
// (null for a part it lacks): what the engine itself says, beside what the
// page drew from it.
async function engineState(...parts: string[]): Promise<string> {
  const bridge = deps?.bridge;
  if (!bridge?.native) return JSON.stringify(null);
  const state = (await bridge.api("/api/state")) as Record<string, unknown>;
  return JSON.stringify(Object.fromEntries(parts.map((part) => [part, state[part] ?? null])));
}

// The world's scene and who stands where in it: the own figure and the others,
// by name and cell, as the frame draws them.
function world(): string {
  const w = deps?.area("scenes").world;
  if (!w) return JSON.stringify(null);
  const who = (c: {name: string; x: number; y: number; moving: boolean}) => ({name: c.name, x: c.x, y: c.y, moving: c.moving});
  return JSON.stringify({mode: w.mode || null, player: w.player ? who(w.player) : null, others: w.others.map(who)});
}

// Whether a cell of the world's scene is free to step on.
function free(x: number, y: number): boolean {
  return deps?.area("scenes").world.blocked(x, y) === null;
}

// A cell of the scene as the canvas last showed it: the mean colour of each
// of an 8 × 8 grid over the cell, row by row ([r, g, b] each); null before a
// frame. Two looks at one cell, with and without a figure on it, differ.
function cellPixels(x: number, y: number): string {
  const box = deps?.area("scenes").cellBox(x, y);
  const canvas = document.getElementById("game") as HTMLCanvasElement | null;
  const ctx = canvas?.getContext("2d");
  if (!box || !canvas || !ctx) return JSON.stringify(null);
  const grid = 8;
  const step = Math.max(1, Math.floor(box.size / grid));
  const data = ctx.getImageData(box.x, box.y, step * grid, step * grid).data;
  const width = step * grid;
  const cells: number[][] = [];
  for (let gy = 0; gy < grid; gy++) {
    for (let gx = 0; gx < grid; gx++) {
      const sum = [0, 0, 0];
      for (let py = gy * step; py < (gy + 1) * step; py++) {
        for (let px = gx * step; px < (gx + 1) * step; px++) {
          const at = (py * width + px) * 4;
          for (let c = 0; c < 3; c++) sum[c] = (sum[c] ?? 0) + (data[at + c] ?? 0);
        }
      }
      cells.push(sum.map((v) => Math.round(v / (step * step))));
    }
  }
  return JSON.stringify(cells);
}

Object.defineProperty(window, "__tvCellPixels", {value: cellPixels, writable: false, configurable: false});
Object.defineProperty(window, "__tvFree", {value: free, writable: false, configurable: false});
Object.defineProperty(window, "__tvWorld", {value: world, writable: false, configurable: false});
Object.defineProperty(window, "__tvEngine", {value: engineState, writable: false, configurable: false});
Object.defineProperty(window, "__tvSignIn", {value: signIn, writable: false, configurable: false});
Object.defineProperty(window, "__tvInspect", {value: inspect, writable: false, configurable: false});
Object.defineProperty(window, "__tvSidebar", {value: sidebar, writable: false, configurable: false});
Object.defineProperty(window, "__tvReadState", {value: readState, writable: false, configurable: false});
Object.defineProperty(window, "__tvAppInfo", {value: appInfo, writable: false, configurable: false});
