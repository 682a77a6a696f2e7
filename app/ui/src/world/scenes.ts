import type {CatalogueItem, Placed} from "../gfx/catalogue";
import {defaultLook, encodeLook} from "../look/look";
import type {Direction, Scene} from "./scene";

// The three scenes the world can show and the room behaviour of the
// catalogue's special objects. The table is made once at start-up.

export const SCENE_W = 16;
export const SCENE_H = 10;
export const WALL_ROWS = 4;
export const LOBBY_WALL_ROWS = 2;

export type SceneKey = "room" | "lobby" | "space";
export type SwitchKey = SceneKey | "hall";

/** What a room use may do: the panels it opens belong to other areas. */
export interface UseHooks {
  openPanel(kind: string): void;
  openBackingTab(): void;
  /** The own seat is the front of house (it runs the sound, not the band tools). */
  frontOfHouse(): boolean;
}

/** A use returns the notice to show, "" for none. */
export type RoomUse = (hooks: UseHooks) => string;

export type RoomAnimation = "pendulum" | "desk" | "backing" | "mixer";

export interface RoomBehaviour {
  label: string;
  anim?: RoomAnimation;
  use?: RoomUse;
}

export const ROOM_BEHAVIOUR: Readonly<Record<string, RoomBehaviour>> = {
  metronome: {
    label: "節拍器",
    anim: "pendulum",
    use: (h) => {
      if (!h.frontOfHouse()) h.openPanel("metronome");
      return "";
    },
  },
  pgm: {
    label: "伴奏機",
    anim: "backing",
    use: (h) => {
      h.openBackingTab();
      return "";
    },
  },
  mixer: {label: "監聽混音器", anim: "mixer"},
  desk: {
    label: "錄音介面",
    anim: "desk",
    use: (h) => {
      h.openPanel("setup");
      return "";
    },
  },
  wardrobe: {
    label: "衣櫃",
    use: (h) => {
      h.openPanel("wardrobe");
      return "";
    },
  },
};

/** A catalogue row with the room's behaviour laid over it. */
export type RoomRow = CatalogueItem & Partial<RoomBehaviour>;

export function withRoomBehaviour(catalogue: ReadonlyMap<string, CatalogueItem>): Map<string, RoomRow> {
  const out = new Map<string, RoomRow>();
  for (const [id, row] of catalogue) out.set(id, ROOM_BEHAVIOUR[id] ? {...row, ...ROOM_BEHAVIOUR[id]} : row);
  return out;
}

export interface Npc {
  look: string;
  name: string;
  at: readonly [number, number];
}

export interface Decor {
  defaults: () => Placed[];
  editable: boolean;
}

export interface WorldScene extends Scene {
  key: SceneKey;
  name: string;
  /** Rows the tile painter treats as wall. */
  wallRows: number;
  /** Whether the ground comes from the room's theme or the personal space's. */
  groundFrom: "room" | "space";
  decor: Decor | null;
  spawn: readonly [number, number, Direction];
  npcs: Npc[];
}

export interface SceneTable {
  files: Array<[string, string]>;
  scenes: Record<SceneKey, WorldScene>;
  start: "hall";
  catalog: Map<string, RoomRow>;
}

export interface SceneSources {
  catalogue: ReadonlyMap<string, CatalogueItem>;
  /** Pictures registered while the catalogue and the art were built. */
  files: Array<[string, string]>;
  /** The built-in room layout. */
  roomDefaults: () => Placed[];
  /** The chosen space theme's default layout. */
  spaceDefaults: () => Placed[];
}

function wallRows(rows: number): (x: number, y: number) => boolean {
  return (_x, y) => y < rows;
}

function npc(name: string, x: number, y: number): Npc {
  return {look: encodeLook(defaultLook(name)), name, at: [x, y]};
}

function scene(key: SceneKey, name: string, fill: Partial<WorldScene>): WorldScene {
  return {
    key,
    name,
    w: SCENE_W,
    h: SCENE_H,
    objects: [],
    floorObjects: [],
    layout: [],
    exits: [],
    wallRows: WALL_ROWS,
    groundFrom: "room",
    decor: null,
    spawn: [8, 8, "down"],
    npcs: [],
    ...fill,
  };
}

export function buildSceneTable(sources: SceneSources): SceneTable {
  return {
    files: sources.files,
    start: "hall",
    catalog: withRoomBehaviour(sources.catalogue),
    scenes: {
      room: scene("room", "練團室", {
        solidGround: wallRows(WALL_ROWS),
        decor: {defaults: sources.roomDefaults, editable: false},
        npcs: [npc("阿明", 4, 6), npc("小美", 12, 5)],
      }),
      lobby: scene("lobby", "大廳", {wallRows: LOBBY_WALL_ROWS, spawn: [0, 0, "down"]}),
      space: scene("space", "我的空間", {
        groundFrom: "space",
        solidGround: wallRows(WALL_ROWS),
        decor: {defaults: sources.spaceDefaults, editable: true},
      }),
    },
  };
}
