// The world frame on the page's canvas with the fake host: scenes set up by
// the test through window.__world, drawn by the page's own frame loop.
import {createPage} from "../../../src/page";
import {imagesLoaded} from "../../../src/gfx/sprites";
import {loadFont} from "../../../src/gfx/text";
import {newCharacter} from "../../../src/world/character";
import type {FrameState} from "../../../src/world/frame";
import {createWorldPage} from "../../../src/world/world_page";
import {encodeLook, defaultLook} from "../../../src/look/look";
import {defaultRoomLayout, MEMBER_SPOTS, type Placed} from "../../../src/gfx/catalogue";
import {pagePacks} from "../../../src/packs/page_packs";
import type {SceneLook} from "../../../src/world/world_page";
import {registerPanel} from "../../../src/panels/device";
import {attachDevice, closePanel, installDevice, openPanel, openPanelKind, pageDrawing, panelIsExternal} from "../../../src/panels/panels";
import {createKeyCapture} from "../../../src/world/key_capture";
import {startMeterTicker} from "../../fake-host/mixer_commands";

const win = window as Window & typeof globalThis;
const deps = createPage({win});
const canvas = document.getElementById("game") as HTMLCanvasElement;
document.getElementById("boot-screen")?.setAttribute("hidden", "");
let live = false;
const dropped: string[] = [];
const PLAIN: SceneLook = {theme: "oat-sage", layout: [{id: "sofa-slate", x: 2, y: 6}, {id: "rug-purple", x: 9, y: 6}, {id: "poster-1", x: 5, y: 1}], lit: [], wallLit: true, effect: null};
// Every lit piece, the string lights on the wall, the rocker and the snow.
const LIT: SceneLook = {
  theme: "oat-sage",
  layout: [
    {id: "tube-fireplace", x: 1, y: 5},
    {id: "amber-turntable", x: 5, y: 5},
    {id: "spectrum-floor-lamp", x: 7, y: 5},
    {id: "campfire-small", x: 11, y: 7},
    {id: "campfire-large", x: 3, y: 8},
    {id: "christmas-tree-set", x: 13, y: 5},
    {id: "warm-gold-string-lights", x: 4, y: 1},
    {id: "reindeer-rocker", x: 10, y: 5},
  ],
  lit: ["tube-fireplace", "amber-turntable", "spectrum-floor-lamp", "campfire-small", "campfire-large", "christmas-tree-set", "warm-gold-string-lights"],
  wallLit: true,
  effect: "snow-fall",
};
let spaceLook: SceneLook = PLAIN;
// The room's instruments, and with `lit` the lit pieces and the snow as well.
const ROOM: SceneLook = {theme: "oat-sage", layout: defaultRoomLayout(), lit: [], wallLit: true, effect: null};
let roomLook: SceneLook = ROOM;
let sidebar = false;
// The audience scene's mix: its sprite and level bars come from the page's mixer model.
let mixerShown = false;
const state: FrameState = {
  live: () => live,
  ownName: () => "我",
  ownLook: () => encodeLook(defaultLook("我")),
  metronome: () => ({on: true, bpm: 90, start: 0}),
  levels: () => ({input_levels: [-8, -30]}),
  wallLit: () => true,
  panelOpen: () => openPanelKind() !== null && !panelIsExternal(),
  cardOpen: () => false,
  mixerPicture: () => (mixerShown ? deps.area("mixerModel").mixerSprite() : "mixer"),
};

// A plain panel: the plate, a lit button and a text, enough to see it over a scene.
registerPanel("world-test", {
  title: "測試面板",
  draw(api) {
    api.press({id: "on", x: 24, y: 40, w: 48, h: 20, onPress: () => undefined});
    api.button(24, 40, 48, 20, true, "#4f8b50", "#48483e");
    api.text("開", 48, 54, {color: "#f0f0f0"});
  },
});
const page = createWorldPage({
  bridge: deps.bridge,
  clock: deps.clock,
  win,
  canvas,
  dolls: deps.area("dolls"),
  state,
  sidebarShown: () => sidebar,
  packs: {registry: pagePacks(document), sampler: deps.area("motion").sampler, engineState: () => deps.store.state, ownId: () => 1},
  looks: {spaceLook: () => spaceLook, roomLook: () => roomLook},
  guards: {loadDropped: (path: string) => void dropped.push(path)},
  frame: {
    levelBarLift: (actor) => deps.area("mixerModel").levelBarLift(actor),
    drawLevelBar: (c, actor, x, y) => deps.area("mixerModel").drawLevelBar(c, actor, x, y),
  },
  above: () => ({headerH: document.querySelector("header")?.getBoundingClientRect().height ?? 0, decorTipH: 0, decorPanelH: 0}),
});

installDevice({
  clock: deps.clock,
  stopWalking: () => page.world.clearInput(),
  decorOff: () => undefined,
  decorOnInSpace: () => undefined,
  refreshHall: () => undefined,
  setCursor: (cursor) => void (canvas.style.cursor = cursor),
  noticeShown: () => page.world.notice !== null,
  dismissNotice: () => page.world.clearNotice(),
  ...pageDrawing,
});
attachDevice(canvas, createKeyCapture(window, deps.clock), {width: () => parseFloat(canvas.style.width) || canvas.width});

const INSTRUMENTS = ["eg", "b", "d", "k", "v", "w", "s", "ag", "o"];
// The room's member spots, and one more beside the spawn.
const SPOTS = [...MEMBER_SPOTS, [6, 8] as const];

const api = {
  ready: Promise.all([imagesLoaded(), loadFont(() => undefined, {clock: deps.clock, bridge: deps.bridge, fonts: document.fonts})]).then(() => true),
  frames: 0,
  packsReady: Promise.all(["tophat-guitarist", "beanie-bassist"].map((id) => pagePacks(document).settled(id))),
  show(scene: "room" | "space" | "lobby" | "members", options: {live?: boolean; sidebar?: boolean; notice?: string; lit?: boolean; mixer?: boolean} = {}) {
    live = options.live ?? false;
    spaceLook = options.lit ? LIT : PLAIN;
    roomLook = options.lit ? {...LIT, layout: [...ROOM.layout, ...(LIT.layout as Placed[]).filter((p) => p.y < 4 || p.x === 1)]} : ROOM;
    if (options.mixer) roomLook = {...roomLook, layout: [...roomLook.layout, {id: "mixer", x: 2, y: 5}]};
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
      // Two members wear a character pack.
      others[0]!.look = `${others[0]!.look},c=tophat-guitarist`;
      others[1]!.look = `${others[1]!.look},c=beanie-bassist`;
      page.world.setCharacters(page.world.player, others);
      Object.assign(page.world.player!, {inst: "eg"});
    }
    if (options.notice) page.world.showNotice(options.notice);
    page.frame.fade = 0;
    page.fit();
  },
  /**
   * The fake engine in a room of ten, viewed as audience, its streams at
   * `levels` (member id, dB): the members' level bars and the mixer's strips.
   */
  async audience(levels: Array<[number, number]>) {
    const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: import("../../fake-host/fake_host").FakeHost}}).__TOVALUNE_FAKE__;
    fake.preset.inRoom(10, "host");
    fake.setState({audience_view: true, channels: (fake.snapshot.channels as Array<[number, object]>).map(([id, c]) => [id, {...c, db: id % 3 === 0 ? -30 : id - 6, mute: id === 4, solo: id === 7}])});
    await deps.store.connectEngine();
    mixerShown = true;
    // The engine's meters every 100 ms, as while a band plays.
    startMeterTicker(fake, window, () => ({stream_levels: levels, monitor_level: -6, live_level: null, input_levels: [-20]}));
  },
  /** The test panel over the current scene, or over the hall page (its body mode). */
  openPanel(overHall: boolean) {
    document.body.classList.toggle("hall", overHall);
    document.body.classList.toggle("hall-device", overHall);
    return openPanel("world-test");
  },
  closePanel: () => closePanel(),
  /** The canvas's own dot (backing store), alpha included: what the page composes. */
  canvasDot(x: number, y: number) {
    return Array.from(canvas.getContext("2d")!.getImageData(x, y, 1, 1).data);
  },
  /** How many of the canvas's dots are exactly this opaque colour ("#rrggbb"). */
  dotsOf(hex: string) {
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] === r && data[i + 1] === g && data[i + 2] === b && data[i + 3] === 255) n++;
    return n;
  },
  fade: () => page.frame.fade,
  packState: (id: string) => {
    const entry = pagePacks(document).getPack(id);
    return `${entry.state} ${entry.error}`;
  },
  /** A switch as the page makes it, the fade left to run. */
  switchScene: (key: "room" | "lobby" | "space" | "hall") => page.frame.switchScene(key),
  notice: () => page.world.notice,
  showNotice: (text: string) => page.world.showNotice(text),
  dropped: () => dropped,
  dimmed: () => [...page.frame.dimmedCopies().entries()].map(([key, copy]) => `${key} ${copy !== null}`),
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
