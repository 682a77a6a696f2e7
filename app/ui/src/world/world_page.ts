import art from "@tovalune/instrument-art";
import decor from "@tovalune/decor-data";
import {placeholder} from "../areas";
import type {Bridge} from "../bridge/bridge";
import type {Clock} from "../core/clock";
import {makeCanvas, rasterCanvas} from "../gfx/canvas";
import {buildCatalogue, catalogue, defaultRoomLayout} from "../gfx/catalogue";
import {Raster} from "../gfx/raster";
import {drawSprite, loadImage, setSprite, sprite} from "../gfx/sprites";
import {buildBaseSprites} from "../gfx/state_sprites";
import {drawText, textWidth} from "../gfx/text";
import type {Dolls} from "../doll/figure";
import type {Look} from "../look/look";
import type {Character} from "./character";
import {applyFit, FitRequests, fitFor, type Fit} from "./fit";
import {type Ctx, type FrameHooks, type FrameState, type SwitchHooks, type UpdateHooks, SCALE, WorldFrame} from "./frame";
import {installGuards, type GuardHooks} from "./guards";
import {interact, type InteractHooks} from "./interact";
import type {DecorHooks, FootprintOf, LayoutQueries} from "./layout_scene";
import {buildSceneTable, type SceneTable} from "./scenes";
import {createWorld, type World} from "./world";

// The world as the page runs it: the scene table built from the catalogue
// and the pictures, the canvas fitted to the window, the guards installed and
// the frame loop started. What later areas own is a placeholder that answers
// a neutral value and says once that it was reached.

/** Pictures the world ships beside the catalogue's. */
export function worldFiles(): Array<[string, string]> {
  return Object.entries(art);
}

export function registerWorldPictures(): Array<[string, string]> {
  const files: Array<[string, string]> = [];
  const register = (key: string, data: string): string => {
    files.push([key, data]);
    return loadImage(key, data);
  };
  buildBaseSprites();
  for (const [key, data] of worldFiles()) register(key, data);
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

// Plain ground until the studio themes paint it: a wall band and a floor.
const PLAIN_WALL = "#cfc6b4";
const PLAIN_FLOOR = "#b99d7c";

function plainGround(): void {
  if (sprite("ground-plain")) return;
  const r = new Raster(32, 16);
  r.rect(0, 0, 16, 16, PLAIN_WALL).rect(0, 15, 16, 1, "#b8ad98");
  r.rect(16, 0, 16, 16, PLAIN_FLOOR).rect(16, 15, 16, 1, "#a88c6c").rect(31, 0, 1, 16, "#a88c6c");
  setSprite("ground-plain", rasterCanvas(r));
}

export interface WorldPageDeps {
  bridge: Bridge;
  clock: Clock;
  win: Window;
  canvas: HTMLCanvasElement;
  dolls: Dolls<HTMLCanvasElement>;
  state: FrameState;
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
  /** The placement geometry of the studio themes' area. */
  footprint?: FootprintOf;
}

export interface WorldPage {
  world: World;
  table: SceneTable;
  frame: WorldFrame;
  fit(): Fit;
  requestFit(): void;
  start(): void;
  stop(): void;
  interact(): void;
}

const noop = (): undefined => undefined;

export function createWorldPage(deps: WorldPageDeps): WorldPage {
  const {bridge, clock, win, canvas, dolls, state} = deps;
  const files = registerWorldPictures();
  plainGround();
  const table = buildSceneTable({
    catalogue: catalogue(),
    files,
    roomDefaults: () => defaultRoomLayout(),
    spaceDefaults: () => defaultRoomLayout(),
  });
  const world = createWorld();
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("the world canvas has no 2D context");
  const pb = {bridge};
  const frameHooks: FrameHooks = {
    ...placeholder<Omit<FrameHooks, "ground" | "drawObject" | "drawPackActor" | "drawDoll">>(
      "world-frame",
      {
        drawRoleIcon: noop,
        drawEffect: noop,
        drawSoloPool: noop,
        soloBeamRow: () => null,
        drawSoloBeam: noop,
        drawSoloTag: noop,
        levelBarLift: () => 0,
        drawLevelBar: noop,
        drawBubbles: noop,
        drawEmotes: noop,
        drawDecorOverlay: noop,
        hallPanel: () => false,
        drawPanel: noop,
        drawNotice: noop,
      },
      pb,
    ),
    ground: (_from, x, y, wallRow) => ["ground-plain", wallRow ? 0 : 1, 0] as const,
    drawObject: (c: Ctx, o, x, y, picture) => {
      if (picture === o.row.img) drawSprite(c, picture, o.row.sx, o.row.sy, o.sw, o.sh, x, y, o.sw * SCALE, o.sh * SCALE);
      else drawSprite(c, picture, x, y, o.sw * SCALE, o.sh * SCALE);
    },
    drawPackActor: () => false,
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
      {leavingRoom: noop, enterHall: noop, leaveHall: noop, closeDecorMenu: noop, setPersonalSpace: noop, refreshSidebar: noop, sendPresence: noop},
      pb,
    ),
    setPersonalSpace: (on) => win.document.body.classList.toggle("personal-space", on),
    ...deps.switching,
  };
  const update: UpdateHooks = {...placeholder<UpdateHooks>("world-roster", {syncRoster: noop, sendMove: noop, stepOther: noop}, pb), ...deps.update};
  const queries: LayoutQueries = {
    ...placeholder<LayoutQueries>(
      "room-look",
      {spaceLayout: () => defaultRoomLayout(), roomLayout: () => defaultRoomLayout(), validLayout: (l: unknown): l is unknown[] => Array.isArray(l)},
      pb,
    ),
    ...deps.queries,
  };
  const decorHooks: DecorHooks = {...placeholder<DecorHooks>("decor", {showDecorButton: noop, leaveDecorMode: noop}, pb), ...deps.decor};
  const fit = (): Fit => {
    const above = deps.above?.() ?? {headerH: headerHeight(win), decorTipH: 0, decorPanelH: 0};
    const sceneKey = frame ? frame.key : "lobby";
    const f = fitFor({scene: sceneKey, sidebarShown: deps.sidebarShown?.() ?? false, winW: win.innerWidth, winH: win.innerHeight, devicePixelRatio: win.devicePixelRatio, ...above});
    applyFit(f, {canvas, root: win.document.documentElement, context: ctx});
    frame?.setFit(f);
    return f;
  };
  let frame: WorldFrame | null = null;
  frame = new WorldFrame({
    world,
    table,
    clock,
    state,
    text: {draw: (c, base, text, x, y, options) => drawText(c, base, text, x, y, options), width: (text, scale) => textWidth(text, scale)},
    frame: frameHooks,
    switching,
    update,
    layout: {footprint: deps.footprint ?? simpleFootprint, queries, store: win.localStorage, decor: decorHooks},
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
  return {
    world,
    table,
    frame: theFrame,
    fit,
    requestFit: () => requests.requestFit(),
    interact: doInteract,
    start() {
      removeGuards = installGuards(win, canvas, world, {
        ...placeholder<GuardHooks>("backing-loader", {interact: noop, chatSelection: () => false, loadDropped: noop, onFileDrop: noop}, pb),
        interact: doInteract,
        onFileDrop: (cb) => (bridge.native ? bridge.onFileDrop(cb).catch(noop) : undefined),
        ...deps.guards,
      });
      win.addEventListener("resize", onResize);
      theFrame.start(ctx);
    },
    stop() {
      theFrame.stop();
      removeGuards?.();
      win.removeEventListener("resize", onResize);
    },
  };
}

function headerHeight(win: Window): number {
  const header = win.document.querySelector("header");
  return header ? header.getBoundingClientRect().height : 0;
}

// Where an object's picture and cells go, until the placement area's
// footprint is wired in: floor items block `d` rows from their anchor and
// stand on them; rugs and wall items cover their picture's cells.
export const simpleFootprint: FootprintOf = (row, x, y) => {
  const w = row.cols ?? Math.ceil(row.sw / 16);
  if (row.layer === "floor") {
    const l = Math.max(row.d, Math.ceil(row.sh / 16));
    return {rect: {x, y, w, h: row.d}, area: {x, y: y + row.d - l, w, h: l}, draw: {x: x + (w - row.sw / 16) / 2, y: y + row.d - row.sh / 16}};
  }
  const h = Math.ceil(row.sh / 16);
  const rect = {x, y, w, h};
  return {rect, area: {...rect}, draw: {x: x + (w - row.sw / 16) / 2, y: y + (h - row.sh / 16) / 2}};
};
