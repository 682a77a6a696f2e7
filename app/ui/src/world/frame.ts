import type {Clock} from "../core/clock";
import {decodeLook, type Look} from "../look/look";
import {instrumentLabel} from "../audio-ui/link_text";
import {hasSprite, sprite, tileOf, type Drawable} from "../gfx/sprites";
import {dimmedRaster, deskPicture, pendulumPicture, rockFrame, twinkleDimmed, type LevelSnapshot, type MetronomeState} from "./animations";
import {cameraFor, depthOrder, screenX, screenY, T, type Camera} from "./camera";
import {newCharacter, type Character} from "./character";
import type {Fit} from "./fit";
import {layoutScene, type LayoutDeps, type PlacedObject} from "./layout_scene";
import type {SceneKey, SceneTable, SwitchKey, WorldScene} from "./scenes";
import type {World} from "./world";
import type {Raster} from "../gfx/raster";

// One animation frame of the world: the update walks and fades, the render
// paints the scene, its objects, actors, tags and labels in a fixed order, and
// later areas (Solo, level bars, bubbles, emotes, decor, panels, the notice
// box) draw through the hooks named below until they are filled.

export type Ctx = CanvasRenderingContext2D;

export const FADE_STEP = 0.06;
export const SCALE = 3;
export const ROOM_BACKGROUND = "#e9e3d4";
export const LOBBY_BACKGROUND = "#101014";
export const NO_PLAYER_FILL = "#1b1b22";
export const OWN_NAME = "#ffe066";
export const OTHER_NAME = "#fff";
export const INSTRUMENT_COLOUR = "#9fe0a0";
export const LABEL_COLOUR = "#aee6ff";

/** Draws text at (x, y) in map units; base is canvas dots per map unit (the page's bitmap text). */
export type TextDraw = (ctx: Ctx, base: number, text: string, x: number, y: number, options?: {color?: string; scale?: number; align?: "left" | "center" | "right"; outline?: string | null; round?: boolean}) => void;

export interface TextHooks {
  draw: TextDraw;
  width(text: string, scale?: number): number;
}

/** The ground's tile at a cell: a picture key, the tile's column and row in it, and whether it moves (a flowing wall). */
export type GroundTile = (from: "room" | "space", x: number, y: number, wallRow: boolean, now: number, wallLit: boolean) => readonly [string, number, number, boolean?] | null;

/** What a later area draws into the frame; each is empty until that area fills it. */
export interface FrameHooks {
  ground: GroundTile;
  /** The object drawing with lit state, animation frame and glow. */
  drawObject(ctx: Ctx, object: PlacedObject, x: number, y: number, picture: string, now: number): void;
  /** A character pack's figure when the actor's look names a ready one: its height in dots, null to draw the paper doll. */
  drawPackActor(ctx: Ctx, actor: Character, x: number, feetY: number, now: number): number | null;
  drawDoll(ctx: Ctx, look: Look, actor: Character, x: number, y: number): number;
  drawRoleIcon(ctx: Ctx, instrument: string, x: number, y: number, scale: number): void;
  drawEffect(ctx: Ctx, scene: WorldScene, w: number, h: number, now: number): void;
  drawSoloPool(ctx: Ctx, toX: (c: number) => number, toY: (r: number) => number): void;
  soloBeamRow(): number | null;
  drawSoloBeam(ctx: Ctx, toX: (c: number) => number, toY: (r: number) => number): void;
  drawSoloTag(ctx: Ctx, actor: Character, x: number, y: number): void;
  levelBarLift(actor: Character): number;
  drawLevelBar(ctx: Ctx, actor: Character, x: number, y: number): void;
  /** The speech bubbles over `at`'s speakers (the own player first); each bubble's box goes into `boxes`. */
  drawBubbles(ctx: Ctx, boxes: Box[], at: BubbleStage): void;
  /** After the bubbles: each figure's emote, clear of `boxes` (the names, bodies and bubbles). */
  drawEmotes(ctx: Ctx, boxes: Box[], scene: EmoteScene): void;
  drawDecorOverlay(ctx: Ctx, toX: (c: number) => number, toY: (r: number) => number): void;
  /** The open device panel: `hall` when the hall page shows one that is not external. */
  hallPanel(): boolean;
  /** Screen-fixed drawing over the frame, in canvas units w × h at base dots a unit. */
  drawPanel(ctx: Ctx, w: number, h: number, base: number): void;
  drawNotice(ctx: Ctx, text: string, w: number, h: number, base: number): void;
}

/** Where each figure stands on screen this frame, for what is drawn over the heads. */
export interface BubbleStage {
  speakers: Array<{actor: Character; own: boolean; x: number; headTop: number; feet: number; labelled: boolean}>;
  /** The frame's width in map units and the canvas dots per map unit. */
  width: number;
  base: number;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A character as the emotes see it: its head's centre, the top of its name over the head, its feet. */
export interface Figure {
  actor: Character;
  x: number;
  above: number;
  footY: number;
}

/** The frame's figures at `now` on a canvas of width × height units, `scale` units a sprite dot. */
export interface EmoteScene {
  figures: readonly Figure[];
  now: number;
  width: number;
  height: number;
  scale: number;
}

/** What the frame reads of the rest of the page. */
export interface FrameState {
  live(): boolean;
  /** The page's own display name and look. */
  ownName(): string;
  ownLook(): string;
  metronome(): MetronomeState | null;
  levels(): LevelSnapshot | null;
  wallLit(): boolean;
  panelOpen(): boolean;
  cardOpen(): boolean;
  /** The monitor mixer's picture, repainted by its owner when the channels change; none: its base sprite. */
  mixerPicture?(): string;
  /** The backing-track machine's picture, painted by its owner on first use; none: its base sprite. */
  backingPicture?(): string;
}

/** What a scene switch tells the other areas. */
export interface SwitchHooks {
  leavingRoom(): void;
  enterHall(): void;
  leaveHall(): void;
  closeDecorMenu(): void;
  setPersonalSpace(on: boolean): void;
  refreshSidebar(): void;
  sendPresence(): void;
  /** Where the own figure starts in the live room, from the scene's spawn (another member may stand there). */
  ownStart(spawn: WorldScene["spawn"]): WorldScene["spawn"];
}

export interface UpdateHooks {
  syncRoster(now: number): void;
  sendMove(): void;
  stepOther(actor: Character, now: number): void;
}

export interface WorldFrameDeps {
  world: World;
  table: SceneTable;
  clock: Clock;
  state: FrameState;
  text: TextHooks;
  frame: FrameHooks;
  switching: SwitchHooks;
  update: UpdateHooks;
  layout: Omit<LayoutDeps, "catalog">;
  fit(): Fit;
  /** Makes a drawable of a raster (the dimmed twinkle copy). */
  drawable(raster: Raster): Drawable;
  rasterOf(key: string): Raster | null;
  /** A canvas of the frame's dots for the ground's copy (none: the ground is drawn each frame). */
  makeCanvas?(w: number, h: number): HTMLCanvasElement;
}

function blit(ctx: Ctx, canvas: HTMLCanvasElement): void {
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(canvas, 0, 0);
  ctx.restore();
}

export class WorldFrame {
  key: SceneKey = "lobby";
  fade = 0;
  private fitNow: Fit;
  private frameId: number | null = null;
  private readonly dimmed = new Map<string, Drawable | null>();
  private groundCache: {signature: string; canvas: HTMLCanvasElement} | null = null;

  constructor(private readonly deps: WorldFrameDeps) {
    this.fitNow = deps.fit();
  }

  get scene(): WorldScene {
    return this.deps.table.scenes[this.key];
  }

  /** Where the scene's top-left corner is on the canvas this frame. */
  originX(): number {
    return this.origin[0];
  }
  originY(): number {
    return this.origin[1];
  }
  private origin: [number, number] = [0, 0];

  /** The canvas's logical size and scale since the last fit. */
  setFit(fit: Fit): void {
    this.fitNow = fit;
  }
  get fit(): Fit {
    return this.fitNow;
  }

  layout(layout?: unknown[]): void {
    layoutScene(this.scene, {...this.deps.layout, catalog: this.deps.table.catalog}, layout);
  }

  switchScene(key: SwitchKey): void {
    const {switching, world, state} = this.deps;
    if (this.key === "room" && world.mode === "room" && key !== "room") switching.leavingRoom();
    if (key === "hall") {
      switching.enterHall();
      return;
    }
    if (key === "room") switching.leaveHall();
    switching.closeDecorMenu();
    this.key = key;
    world.enterScene(key, this.scene);
    switching.setPersonalSpace(key === "space");
    switching.refreshSidebar();
    this.fitNow = this.deps.fit();
    switching.sendPresence();
    this.layout();
    if (key === "lobby") {
      world.setCharacters(null, []);
      this.fade = 0;
      return;
    }
    const [x, y, dir] = key === "room" && state.live() ? switching.ownStart(this.scene.spawn) : this.scene.spawn;
    const player = newCharacter(state.ownLook(), state.ownName(), x, y, dir);
    const others = key === "room" && state.live() ? [] : this.scene.npcs.map((n) => newCharacter(n.look, n.name, n.at[0], n.at[1]));
    world.setCharacters(player, others);
    this.fade = 1;
  }

  /** After a resize: a fixed layout is laid again, and nobody stands below the last row. */
  resized(fit: Fit): void {
    this.fitNow = fit;
    if (this.scene.decor && !this.scene.decor.editable) this.layout();
    this.deps.world.pullInside();
  }

  updateWorld(now: number): void {
    const {world, state, update} = this.deps;
    update.syncRoster(now);
    if (!world.player) {
      this.fade = Math.max(0, this.fade - FADE_STEP);
      return;
    }
    const mayWalk = world.notice === null && !state.panelOpen() && !state.cardOpen();
    const ran = world.stepUpdate(now, mayWalk, () => undefined);
    if (!ran) return;
    update.sendMove();
    world.stepOthers(now, (actor, t) => update.stepOther(actor, t));
    this.fade = Math.max(0, this.fade - FADE_STEP);
  }

  start(ctx: Ctx): void {
    const tick = (time: number): void => {
      this.frameId = this.deps.clock.frame(tick);
      this.frameLoop(ctx, time);
    };
    this.frameId = this.deps.clock.frame(tick);
  }

  stop(): void {
    if (this.frameId !== null) this.deps.clock.cancelFrame(this.frameId);
    this.frameId = null;
  }

  frameLoop(ctx: Ctx, time: number): void {
    this.updateWorld(time);
    const k = this.fitNow.ratio * this.fitNow.zoom;
    ctx.setTransform(k, 0, 0, k, 0, 0);
    ctx.imageSmoothingEnabled = false;
    this.renderWorld(ctx, time);
  }

  // The panel and the notice box draw in device dots on an identity
  // transform; the frame's own scale comes back for what follows them.
  private screenFixed(ctx: Ctx, draw: () => void): void {
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    try {
      draw();
    } finally {
      ctx.restore();
    }
  }

  private base(): number {
    return this.fitNow.ratio * this.fitNow.zoom;
  }

  drawLabel(ctx: Ctx, text: string, x: number, y: number, colour: string): void {
    const base = this.base();
    const k = Math.max(1, Math.round(base)) / base;
    text.split("\n").forEach((line, i) => this.deps.text.draw(ctx, base, line, x, y + i * 15 * k, {color: colour, align: "center", outline: "#000", round: true}));
  }

  renderWorld(ctx: Ctx, now: number): void {
    const {world, frame, state, text} = this.deps;
    const W = this.fitNow.w;
    const H = this.fitNow.h;
    const base = this.base();
    // 1. A device panel over the hall page.
    if (frame.hallPanel()) {
      ctx.clearRect(0, 0, W, H);
      this.screenFixed(ctx, () => {
        frame.drawPanel(ctx, W, H, base);
        if (world.notice !== null) frame.drawNotice(ctx, world.notice, W, H, base);
      });
      return;
    }
    // 2. The lobby behind the hall: nobody walks there.
    const player = world.player;
    if (!player) {
      ctx.fillStyle = NO_PLAYER_FILL;
      ctx.fillRect(0, 0, W, H);
      return;
    }
    const scene = this.scene;
    // 3. Camera.
    const across = W / T;
    const down = H / T;
    const cam = cameraFor(player.px, player.py, across, down, scene.w, scene.h);
    const toX = (c: number): number => screenX(cam, c);
    const toY = (r: number): number => screenY(cam, r);
    this.origin = [toX(0), toY(0)];
    // 4. Background.
    ctx.fillStyle = this.key === "lobby" ? LOBBY_BACKGROUND : ROOM_BACKGROUND;
    ctx.fillRect(0, 0, W, H);
    const wallLit = state.wallLit();
    // 5. Ground, and the view's tiles outside a small scene.
    this.drawGround(ctx, cam, across, down, now, wallLit);
    // 6. Flat objects.
    for (const o of scene.floorObjects as PlacedObject[]) this.drawPlaced(ctx, o, toX, toY, now);
    // 7. The Solo pool.
    if (this.key === "room") frame.drawSoloPool(ctx, toX, toY);
    // 8. Standing things by depth.
    const actors = world.everyone();
    const beam = this.key === "room" ? frame.soloBeamRow() : null;
    const heads = new Map<Character, number>();
    for (const item of depthOrder(scene.objects as PlacedObject[], actors, beam)) {
      if (item.kind === "object") this.drawPlaced(ctx, item.object, toX, toY, now);
      else if (item.kind === "beam") frame.drawSoloBeam(ctx, toX, toY);
      else heads.set(item.actor, this.drawActor(ctx, item.actor, cam, now));
    }
    // 9. The space's or the room's effect.
    frame.drawEffect(ctx, scene, W, H, now);
    // 10. Name tags.
    const boxes: Box[] = [];
    const figures: Figure[] = [];
    for (const actor of actors) figures.push(this.drawTag(ctx, actor, actor === player, cam, heads.get(actor) ?? 0, boxes));
    // 11. Object labels.
    for (const o of [...(scene.floorObjects as PlacedObject[]), ...(scene.objects as PlacedObject[])]) {
      if (o.label === undefined) continue;
      const lines = o.label.split("\n").length;
      const top = toY(o.drawY);
      const y = Math.max(top - 6, 58 + (lines - 1) * 16) - (lines - 1) * 16;
      this.drawLabel(ctx, o.label, toX(o.drawX) + (o.sw * SCALE) / 2, y, LABEL_COLOUR);
    }
    // 12. The scene's name outside the room.
    if (this.key !== "room") {
      ctx.fillStyle = "rgba(0,0,0,0.55)";
      ctx.fillRect(8, 8, text.width(scene.name, 2) + 16, 36);
      text.draw(ctx, base, scene.name, 16, 34, {color: "#fff", scale: 2});
    }
    // 13. Bubbles, then emotes around the tags and bubbles.
    const speakers: BubbleStage["speakers"] = [];
    for (const actor of actors) {
      const own = actor === player;
      const labelled = Boolean(actor.sub) || instrumentLabel({sub: actor.sub, roomScene: this.key === "room", seat: undefined, instrument: actor.inst}) !== null;
      const at = {actor, own, x: Math.round((actor.px + 0.5 + cam.offX) * T), headTop: heads.get(actor) ?? 0, feet: Math.round((actor.py + 1 + cam.offY) * T), labelled};
      if (own) speakers.unshift(at);
      else speakers.push(at);
    }
    frame.drawBubbles(ctx, boxes, {speakers, width: W, base});
    frame.drawEmotes(ctx, boxes, {figures, now, width: W, height: H, scale: SCALE});
    // 14. Decor overlay, panel, notice box, fade.
    frame.drawDecorOverlay(ctx, toX, toY);
    this.screenFixed(ctx, () => {
      if (state.panelOpen()) frame.drawPanel(ctx, W, H, base);
      if (world.notice !== null) frame.drawNotice(ctx, world.notice, W, H, base);
    });
    if (this.fade > 0) {
      ctx.fillStyle = `rgba(0,0,0,${this.fade})`;
      ctx.fillRect(0, 0, W, H);
    }
  }

  private drawGround(ctx: Ctx, cam: Camera, across: number, down: number, now: number, wallLit: boolean): void {
    const scene = this.scene;
    const small = scene.w < across || scene.h < down;
    const c0 = small ? Math.floor(-cam.offX) : 0;
    const c1 = small ? Math.ceil(across - cam.offX) : scene.w;
    const r1 = small ? Math.ceil(down - cam.offY) : scene.h;
    const cells: Array<[number, number, CanvasImageSource, number, number]> = [];
    let signature = `${this.base()}|${this.fitNow.w}|${this.fitNow.h}|${cam.offX}|${cam.offY}`;
    let still = true;
    for (let r = 0; r < r1; r++) {
      for (let c = c0; c < c1; c++) {
        const askC = c < 0 ? ((c % 3) + 3) % 3 : c;
        const tile = this.deps.frame.ground(scene.groundFrom, askC, r, r < scene.wallRows, now, wallLit);
        if (!tile) continue;
        const picture = sprite(tile[0]);
        if (!picture) {
          still = false;
          continue;
        }
        if (tile[3] === true) still = false;
        signature += `|${tile[0]}:${tile[1]}:${tile[2]}`;
        cells.push([c, r, picture, tile[1], tile[2]]);
      }
    }
    // The ground rarely changes between frames: drawn once into a canvas of
    // the frame's own dots, it is one copy a frame until the camera, the
    // size or a tile changes. Moving tiles and tiles still loading are drawn
    // each frame.
    const k = this.base();
    const cache = this.groundCache;
    if (still && cache && cache.signature === signature) {
      blit(ctx, cache.canvas);
      return;
    }
    const target = still ? this.deps.makeCanvas?.(Math.round(this.fitNow.w * k), Math.round(this.fitNow.h * k)) : undefined;
    const tctx = target?.getContext("2d") ?? null;
    const into: Ctx = tctx ?? ctx;
    if (tctx) {
      tctx.setTransform(k, 0, 0, k, 0, 0);
      tctx.imageSmoothingEnabled = false;
    }
    for (const [c, r, picture, tx, ty] of cells) {
      const x = screenX(cam, c);
      const y = screenY(cam, r);
      into.drawImage(tileOf(picture, tx, ty), x, y, screenX(cam, c + 1) - x, screenY(cam, r + 1) - y);
    }
    if (target && tctx) {
      this.groundCache = {signature, canvas: target};
      blit(ctx, target);
    } else this.groundCache = null;
  }

  /** The picture an object shows now: its animation frame, else its own. */
  pictureOf(o: PlacedObject, now: number): string {
    const {state, clock} = this.deps;
    if (o.row.anim === "pendulum") return pendulumPicture(state.metronome(), now);
    if (o.row.anim === "desk") return deskPicture(state.live(), state.levels());
    if (o.row.anim === "mixer" && state.mixerPicture) return state.mixerPicture();
    if (o.row.anim === "backing" && state.backingPicture) return state.backingPicture();
    if (o.row.twinkle && twinkleDimmed(clock.wall())) {
      const key = `${o.row.img}-dim`;
      if (!this.dimmed.has(key)) {
        const raster = this.deps.rasterOf(o.row.img);
        this.dimmed.set(key, raster ? this.deps.drawable(dimmedRaster(raster, o.row.twinkle.staticFromRow)) : null);
      }
      if (this.dimmed.get(key)) return key;
    }
    return o.row.img;
  }

  /** The dimmed copies made so far (one per picture). */
  dimmedCopies(): ReadonlyMap<string, Drawable | null> {
    return this.dimmed;
  }

  private drawPlaced(ctx: Ctx, o: PlacedObject, toX: (c: number) => number, toY: (r: number) => number, now: number): void {
    const x = toX(o.drawX);
    const y = toY(o.drawY);
    const rock = o.row.rock;
    if (rock) {
      const strip = sprite(rock.img);
      if (!strip) return;
      const {sx} = rockFrame({frames: rock.frames, ms: rock.ms, w: rock.w}, now);
      const left = x + ((o.sw - rock.w) * SCALE) / 2;
      const top = y + (o.sh - rock.h) * SCALE;
      ctx.drawImage(strip, sx, 0, rock.w, rock.h, left, top, rock.w * SCALE, rock.h * SCALE);
      return;
    }
    const picture = this.pictureOf(o, now);
    const dim = this.dimmed.get(picture);
    if (dim) {
      ctx.drawImage(dim, o.row.sx, o.row.sy, o.sw, o.sh, x, y, o.sw * SCALE, o.sh * SCALE);
      return;
    }
    // No frame draws a picture that has not arrived.
    if (!hasSprite(picture) && !hasSprite(o.row.img)) return;
    this.deps.frame.drawObject(ctx, o, x, y, hasSprite(picture) ? picture : o.row.img, now);
  }

  /** Draws an actor with its feet on its tile's bottom; returns its head's screen y. */
  private drawActor(ctx: Ctx, actor: Character, cam: Camera, now: number): number {
    const x = Math.round((actor.px + cam.offX) * T);
    const feet = Math.round((actor.py + 1 + cam.offY) * T);
    const packH = this.deps.frame.drawPackActor(ctx, actor, x, feet, now);
    if (packH !== null) return feet - packH * SCALE;
    const h = this.deps.frame.drawDoll(ctx, decodeLook(actor.look), actor, x, feet);
    return feet - h * SCALE;
  }

  /** Draws the actor's name and what goes with it; returns where an emote would go over it. */
  private drawTag(ctx: Ctx, actor: Character, own: boolean, cam: Camera, head: number, boxes: Box[]): Figure {
    const {text, frame} = this.deps;
    const base = this.base();
    const cx = Math.round((actor.px + 0.5 + cam.offX) * T);
    // A level bar lifts the name over it; the instrument line stays under the head.
    const lift = frame.levelBarLift(actor);
    const y = head - 6 - lift;
    this.drawLabel(ctx, actor.name, cx, y, own ? OWN_NAME : OTHER_NAME);
    const nameW = text.width(actor.name);
    const feet = Math.round((actor.py + 1 + cam.offY) * T);
    boxes.push({x: cx - nameW / 2, y: y - 12, w: nameW, h: 14});
    boxes.push({x: cx - T / 2, y: head, w: T, h: feet - head});
    let below = y + 15 + lift;
    // A hint under the name (play so the App finds the instrument) says more than the instrument does.
    const name = instrumentLabel({sub: actor.sub, roomScene: this.key === "room", seat: undefined, instrument: actor.inst});
    if (name !== null) {
      const w = text.width(name) + 14;
      frame.drawRoleIcon(ctx, actor.inst!, cx - w / 2, below - 10, 1);
      text.draw(ctx, base, name, cx - w / 2 + 14, below, {color: INSTRUMENT_COLOUR, outline: "#000", round: true});
      below += 15;
    } else if (actor.sub) {
      this.drawLabel(ctx, actor.sub, cx, below, actor.subColor ?? INSTRUMENT_COLOUR);
      below += 15;
    }
    frame.drawSoloTag(ctx, actor, cx, below);
    frame.drawLevelBar(ctx, actor, cx, y + 4);
    // The name stands over the head: an emote goes over both.
    return {actor, x: cx, above: y - 12, footY: feet};
  }
}
