// The world frame on the page's canvas with the fake host: scenes set up by
// the test through window.__world, drawn by the page's own frame loop.
import {createPage} from "../../../src/page";
import {imagesLoaded} from "../../../src/gfx/sprites";
import {loadFont} from "../../../src/gfx/text";
import {newCharacter} from "../../../src/world/character";
import type {FrameState} from "../../../src/world/frame";
import {createWorldPage} from "../../../src/world/world_page";
import {encodeLook, defaultLook} from "../../../src/look/look";
import {MEMBER_SPOTS} from "../../../src/gfx/catalogue";

const win = window as Window & typeof globalThis;
const deps = createPage({win});
const canvas = document.getElementById("game") as HTMLCanvasElement;
document.getElementById("boot-screen")?.setAttribute("hidden", "");
let live = false;
let sidebar = false;
const state: FrameState = {
  live: () => live,
  ownName: () => "我",
  ownLook: () => encodeLook(defaultLook("我")),
  metronome: () => ({on: true, bpm: 90, start: 0}),
  levels: () => ({input_levels: [-8, -30]}),
  wallLit: () => true,
  panelOpen: () => false,
  cardOpen: () => false,
};
const page = createWorldPage({
  bridge: deps.bridge,
  clock: deps.clock,
  win,
  canvas,
  dolls: deps.area("dolls"),
  state,
  sidebarShown: () => sidebar,
  above: () => ({headerH: document.querySelector("header")?.getBoundingClientRect().height ?? 0, decorTipH: 0, decorPanelH: 0}),
});

const INSTRUMENTS = ["eg", "b", "d", "k", "v", "w", "s", "ag", "o"];
// The room's member spots, and one more beside the spawn.
const SPOTS = [...MEMBER_SPOTS, [6, 8] as const];

const api = {
  ready: Promise.all([imagesLoaded(), loadFont(() => undefined, {clock: deps.clock, bridge: deps.bridge, fonts: document.fonts})]).then(() => true),
  frames: 0,
  show(scene: "room" | "space" | "lobby" | "members", options: {live?: boolean; sidebar?: boolean; notice?: string} = {}) {
    live = options.live ?? false;
    sidebar = options.sidebar ?? false;
    page.frame.switchScene(scene === "members" ? "room" : scene);
    if (scene === "members") {
      const others = INSTRUMENTS.map((inst, i) => {
        const name = `團員${i + 1}`;
        const [x, y] = SPOTS[i]!;
        const c = newCharacter(encodeLook(defaultLook(name)), name, x, y, "down");
        Object.assign(c, {id: i + 2, inst});
        return c;
      });
      page.world.setCharacters(page.world.player, others);
      Object.assign(page.world.player!, {inst: "eg"});
    }
    if (options.notice) page.world.showNotice(options.notice);
    page.frame.fade = 0;
    page.fit();
  },
  fade: () => page.frame.fade,
  /** A switch as the page makes it, the fade left to run. */
  switchScene: (key: "room" | "lobby" | "space" | "hall") => page.frame.switchScene(key),
  notice: () => page.world.notice,
  key: () => page.frame.key,
  held: () => page.world.heldKeys.size,
  player: () => (page.world.player ? {x: page.world.player.x, y: page.world.player.y} : null),
  canvasSize: () => [canvas.width, canvas.height, canvas.style.width, canvas.style.height],
  bench(n: number) {
    const times: number[] = [];
    const ctx = canvas.getContext("2d")!;
    page.frame.stop();
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      page.frame.frameLoop(ctx, t0);
      // Reading a dot makes the canvas draw now: the frame's whole cost lands in its own time.
      ctx.getImageData(0, 0, 1, 1);
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return {p50: times[Math.floor(n * 0.5)], p99: times[Math.floor(n * 0.99)]};
  },
};
(window as unknown as {__world: typeof api}).__world = api;
page.start();
