import art from "@tovalune/instrument-art";
import decor from "@tovalune/decor-data";
import {placeholder} from "../areas";
import type {Bridge, EngineState} from "../bridge/bridge";
import type {Clock} from "../core/clock";
import type {Layout} from "../core/layout";
import {makeCanvas, rasterCanvas} from "../gfx/canvas";
import {buildCatalogue, catalogue, defaultRoomLayout} from "../gfx/catalogue";
import {Raster} from "../gfx/raster";
import {loadImage, sprite} from "../gfx/sprites";
import {buildBaseSprites} from "../gfx/state_sprites";
import {drawText, textWidth} from "../gfx/text";
import type {Dolls} from "../doll/figure";
import {decodeLook, type Look} from "../look/look";
import type {Character} from "./character";
import {applyFit, FitRequests, fitFor, type Fit} from "./fit";
import {type Ctx, type FrameHooks, type FrameState, type SwitchHooks, type UpdateHooks, SCALE, WorldFrame} from "./frame";
import {installGuards, type GuardHooks} from "./guards";
import {interact, type InteractHooks} from "./interact";
import type {DecorHooks, FootprintOf, LayoutQueries} from "./layout_scene";
import {buildSceneTable, type SceneTable} from "./scenes";
import {createWorld, type World} from "./world";
import {drawEffect, drawObject} from "../gfx/objects";
import {decodeScene, footprint} from "../gfx/placement";
import {defaultLayout, DEFAULT_THEME} from "../gfx/themes";
import {tileFor} from "../gfx/textures";
import {packActorFrame, type MotionSampler} from "../packs/motion";
import {drawPackFrame, frameRect, type PackRegistry} from "../packs/packs";
import type {PackSheet} from "../packs/page_packs";
import {T} from "./camera";
import {drawRoleIcon} from "../gfx/role_icons";
import {setTextOffset} from "../gfx/text";
import {drawPanel, openPanelKind, panelIsExternal} from "../panels/panels";
import {drawNoticeBox} from "./notice_box";
import {EMOTE_SHEET_KEY} from "../room/emotes_draw";
import {EMOTE_SHEET} from "../room/emotes_sheet_data";

// The panel and the notice box: screen-fixed, drawn by the device module and
// the notice box over every scene.
type ScreenFixed = "hallPanel" | "drawPanel" | "drawNotice";

// The world as the page runs it: the scene table built from the catalogue
// and the pictures, the canvas fitted to the window, the guards installed and
// the frame loop started. What later areas own is a placeholder that answers
// a neutral value and says once that it was reached.

/** Pictures the world ships beside the catalogue's. */
export function worldFiles(): Array<[string, string]> {
  return Object.entries(art);
}

/** How a picture reaches the sprite registry: decoded at once, or (the page's start-up) only listed for its loader. */
export type RegisterPicture = (key: string, data: string) => string;

export function registerWorldPictures(load: RegisterPicture = loadImage): Array<[string, string]> {
  const files: Array<[string, string]> = [];
  const register = (key: string, data: string): string => {
    files.push([key, data]);
    return load(key, data);
  };
  buildBaseSprites();
  for (const [key, data] of worldFiles()) register(key, data);
  // The emotes' sheet comes with the world's pictures, so a cheer never waits for it.
  register(EMOTE_SHEET_KEY, EMOTE_SHEET);
  buildCatalogue(register, {decor});
  return files;
}

/** The dots of a registered picture, read back once (the twinkle's dimmed copy starts from them). */
export function rasterOfSprite(key: string, doc: Document = document): Raster | null {
  const image = sprite(key) as (CanvasImageSource & {width: number; height: number}) | undefined;
  if (!image || !image.width || !image.height) return null;
  const canvas = doc.createElement("canvas");
  canvas.width = image.width;
  canvas.height = image.height;
  const ctx = canvas.getContext("2d", {willReadFrequently: true});
  if (!ctx) return null;
  ctx.drawImage(image, 0, 0);
  const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  return new Raster(canvas.width, canvas.height, new Uint8ClampedArray(data));
}

/** How a scene looks: its theme, its layout, what is lit and its effect. */
export interface SceneLook {
  theme: string;
  layout: unknown[];
  lit: readonly string[];
  wallLit: boolean;
  effect: string | null;
}

/** The decor area's answers: the room's look from the service, the personal space's chosen theme. */
export interface LookQueries {
  roomLook(): SceneLook;
  spaceLook(): SceneLook;
}

/** The mixer strip under the map takes the room's layout from each fit. */
export interface MixerHooks {
  setMixerLayout(layout: Layout): void;
}

export interface PackHooks {
  registry: PackRegistry<PackSheet, HTMLCanvasElement>;
  sampler: MotionSampler;
  engineState(): EngineState | null;
  ownId(): number;
}

export interface WorldPageDeps {
  bridge: Bridge;
  clock: Clock;
  win: Window;
  canvas: HTMLCanvasElement;
  dolls: Dolls<HTMLCanvasElement>;
  state: FrameState;
  /** The page's world when it exists before the frame (the notice line is set early); else a new one. */
  world?: World;
  /** Decodes each picture at once unless given (start-up loads the table's files itself). */
  register?: RegisterPicture;
  /** Filled by later areas; any left out is a placeholder. */
  frame?: Partial<FrameHooks>;
  switching?: Partial<SwitchHooks>;
  update?: Partial<UpdateHooks>;
  interact?: Partial<InteractHooks>;
  guards?: Partial<GuardHooks>;
  queries?: Partial<LayoutQueries>;
  decor?: Partial<DecorHooks>;
  /** Heights above the map: the header, the decor tip and panel. */
  above?(): {headerH: number; decorTipH: number; decorPanelH: number};
  sidebarShown?(): boolean;
  /** The placement geometry (the studio themes' own, unless a test gives another). */
  footprint?: FootprintOf;
  looks?: Partial<LookQueries>;
  mixer?: Partial<MixerHooks>;
  packs?: PackHooks;
}

export interface WorldPage {
  world: World;
  table: SceneTable;
  frame: WorldFrame;
  fit(): Fit;
  requestFit(): void;
  /** The guards and the refit on resize, without a frame loop (the page runs its own). */
  attach(): void;
  /** One world frame at `now` on the canvas: update, transform, draw. */
  drawFrame(now: number): void;
  /** attach() and the world's own frame loop. */
  start(): void;
  stop(): void;
  interact(): void;
}

const noop = (): undefined => undefined;

export function createWorldPage(deps: WorldPageDeps): WorldPage {
  const {bridge, clock, win, canvas, dolls} = deps;
  const files = registerWorldPictures(deps.register);
  const pb0 = {bridge};
  const looks: LookQueries = {
    ...placeholder<LookQueries>(
      "decor-looks",
      {
        roomLook: () => decodeScene(null, catalogue()),
        spaceLook: () => ({theme: DEFAULT_THEME, layout: defaultLayout(DEFAULT_THEME), lit: [], wallLit: false, effect: null}),
      },
      pb0,
    ),
    ...deps.looks,
  };
  const lookOf = (from: "room" | "space"): SceneLook => (from === "room" ? looks.roomLook() : looks.spaceLook());
  const table = buildSceneTable({
    catalogue: catalogue(),
    files,
    roomDefaults: () => defaultRoomLayout(),
    spaceDefaults: () => defaultLayout(looks.spaceLook().theme),
  });
  const world = deps.world ?? createWorld();
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("the world canvas has no 2D context");
  const pb = {bridge};
  const state: FrameState = {...deps.state, wallLit: () => lookOf(theFrameRef().scene.groundFrom).wallLit};
  const frameHooks: FrameHooks = {
    ...placeholder<Omit<FrameHooks, ScreenFixed | "ground" | "drawObject" | "drawPackActor" | "drawDoll" | "drawEffect" | "drawRoleIcon">>(
      "world-frame",
      {
        drawSoloPool: noop,
        soloBeamRow: () => null,
        drawSoloBeam: noop,
        drawSoloTag: noop,
        levelBarLift: () => 0,
        drawLevelBar: noop,
        drawBubbles: noop,
        drawEmotes: noop,
        drawDecorOverlay: noop,
      },
      pb,
    ),
    drawRoleIcon: (c: Ctx, instrument, x, y, scale) => drawRoleIcon(c, instrument, x, y, scale),
    // A canvas panel while the hall page shows (the page's "hall" mode): the
    // hall has no world of its own to draw it over.
    hallPanel: () => win.document.body.classList.contains("hall") && openPanelKind() !== null && !panelIsExternal(),
    drawPanel: (c: Ctx, w, h, base) => drawPanel({ctx: c, width: w, height: h, base}),
    drawNotice: (c: Ctx, text, w, h, base) => {
      setTextOffset(0, 0);
      drawNoticeBox(c, w, h, base, text);
    },
    ground: (from, x, y, _wallRow, now, wallLit) => {
      const tile = tileFor(x, y, lookOf(from).theme, now, wallLit);
      return [tile.key, tile.x, tile.y, tile.flow] as const;
    },
    drawObject: (c: Ctx, o, x, y, picture, now) => {
      const lit = lookOf(theFrameRef().scene.groundFrom).lit;
      drawObject(c, o.row, x, y, SCALE, (id) => lit.includes(id), 1, picture, now);
    },
    drawEffect: (c: Ctx, scene, _w, _h, now) => {
      const effect = lookOf(scene.groundFrom).effect;
      if (effect) drawEffect(c, effect, now, {x: theFrameRef().originX(), y: theFrameRef().originY(), scale: SCALE});
    },
    drawPackActor: (c: Ctx, actor: Character, x: number, feet: number, now: number) => {
      const packs = deps.packs;
      if (!packs) return null;
      const look = decodeLook(actor.look);
      const entry = packs.registry.readyPack(look.character);
      if (!entry?.pack) return null;
      const own = actor === world.player;
      const f = packActorFrame({
        sampler: packs.sampler,
        state: packs.engineState(),
        roomShown: theFrameRef().key === "room",
        live: state.live(),
        memberId: actor.id ?? (own ? packs.ownId() : -1),
        own,
        moving: actor.moving,
        step: actor.step,
        now,
        pack: entry.pack,
      });
      drawPackFrame(c as never, entry, frameRect(entry.pack, actor.dir, f.action, f.elapsed), x + T / 2, feet, SCALE);
      return Math.ceil(entry.pack.gameBodyHeight);
    },
    drawDoll: (c: Ctx, look: Look, actor: Character, x: number, feet: number) => {
      const figure = dolls.figureDrawable(look);
      const h = figure.h;
      figure.draw(actor.dir, actor.step, actor.moving, x, feet - h * SCALE, c as never, SCALE);
      return h;
    },
    ...deps.frame,
  };
  const switching: SwitchHooks = {
    ...placeholder<SwitchHooks>(
      "world-switch",
      // Until the hall area reports the lobby's presence, entering the hall still shows the lobby behind it.
      {
        leavingRoom: noop,
        enterHall: () => theFrameRef().switchScene("lobby"),
        leaveHall: noop,
        closeDecorMenu: noop,
        setPersonalSpace: noop,
        refreshSidebar: noop,
        sendPresence: noop,
        ownStart: (spawn) => spawn,
      },
      pb,
    ),
    setPersonalSpace: (on) => win.document.body.classList.toggle("personal-space", on),
    ...deps.switching,
  };
  const update: UpdateHooks = {...placeholder<UpdateHooks>("world-roster", {syncRoster: noop, sendMove: noop, stepOther: noop}, pb), ...deps.update};
  const queries: LayoutQueries = {
    ...placeholder<LayoutQueries>("decor-layout", {spaceLayout: () => [], roomLayout: () => [], validLayout: (l: unknown): l is unknown[] => Array.isArray(l)}, pb),
    spaceLayout: () => looks.spaceLook().layout,
    roomLayout: () => looks.roomLook().layout,
    ...deps.queries,
  };
  const decorHooks: DecorHooks = {...placeholder<DecorHooks>("decor", {showDecorButton: noop, leaveDecorMode: noop}, pb), ...deps.decor};
  const mixer: MixerHooks = {...placeholder<MixerHooks>("mixer-strip", {setMixerLayout: noop}, pb), ...deps.mixer};
  const fit = (): Fit => {
    const above = deps.above?.() ?? {headerH: headerHeight(win), decorTipH: 0, decorPanelH: 0};
    const sceneKey = frame ? frame.key : "lobby";
    const f = fitFor({scene: sceneKey, sidebarShown: deps.sidebarShown?.() ?? false, winW: win.innerWidth, winH: win.innerHeight, devicePixelRatio: win.devicePixelRatio, ...above});
    applyFit(f, {canvas, root: win.document.documentElement, context: ctx});
    if (f.layout) mixer.setMixerLayout(f.layout);
    frame?.setFit(f);
    return f;
  };
  let frame: WorldFrame | null = null;
  const theFrameRef = (): WorldFrame => frame!;
  frame = new WorldFrame({
    world,
    table,
    clock,
    state,
    text: {draw: (c, base, text, x, y, options) => drawText(c, base, text, x, y, options), width: (text, scale) => textWidth(text, scale)},
    frame: frameHooks,
    switching,
    update,
    layout: {footprint: deps.footprint ?? ((row, x, y) => footprint(row, x, y)), queries, store: win.localStorage, decor: decorHooks},
    fit,
    drawable: (r) => rasterCanvas(r, win.document),
    rasterOf: (key) => rasterOfSprite(key, win.document),
    makeCanvas: (w, h) => makeCanvas(w, h, win.document),
  });
  const theFrame = frame;
  const requests = new FitRequests(() => fit(), (run) => clock.frame(() => run()));
  const interactHooks: InteractHooks = {
    ...placeholder<InteractHooks>(
      "user-card",
      {live: () => false, panelOpen: () => false, cardOpen: () => false, openUserCard: noop, openPanel: noop, openBackingTab: noop, frontOfHouse: () => false},
      pb,
    ),
    live: () => state.live(),
    panelOpen: () => state.panelOpen(),
    cardOpen: () => state.cardOpen(),
    ...deps.interact,
  };
  const doInteract = (): void => interact(world, interactHooks);
  let removeGuards: (() => void) | null = null;
  const onResize = (): void => theFrame.resized(fit());
  const attach = (): void => {
    if (removeGuards) return;
    removeGuards = installGuards(win, canvas, world, {
      ...placeholder<GuardHooks>("backing-loader", {interact: noop, chatSelection: () => false, loadDropped: noop, onFileDrop: noop}, pb),
      interact: doInteract,
      onFileDrop: (cb) => (bridge.native ? bridge.onFileDrop(cb).catch(noop) : undefined),
      ...deps.guards,
    });
    win.addEventListener("resize", onResize);
  };
  return {
    world,
    table,
    frame: theFrame,
    fit,
    requestFit: () => requests.requestFit(),
    interact: doInteract,
    attach,
    drawFrame: (now) => theFrame.frameLoop(ctx, now),
    start() {
      attach();
      theFrame.start(ctx);
    },
    stop() {
      theFrame.stop();
      removeGuards?.();
      removeGuards = null;
      win.removeEventListener("resize", onResize);
    },
  };
}

function headerHeight(win: Window): number {
  const header = win.document.querySelector("header");
  return header ? header.getBoundingClientRect().height : 0;
}
