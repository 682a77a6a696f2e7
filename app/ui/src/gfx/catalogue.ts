// The object catalogue: every object a room or a space may hold, by id, with
// the picture it is drawn from. The built-in rows come first in their fixed
// order; the furniture records of the decor data follow, replacing a built-in
// row of the same id field by field (its picture wins) or adding a row. Also
// the rehearsal room's default layout, standing spots and fader range.
import {rasterCanvas} from "./canvas";
import type {DecorData, FramesSheet, Glow, Layer, RockStrip} from "./decor_types";
import {paintObject} from "./painter";
import type {Raster} from "./raster";
import {hasSprite, setSprite, type Drawable} from "./sprites";

export const SOURCE = "tova-lune";

export interface CatalogueItem {
  id: string;
  name: string;
  cat: string;
  img: string;
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  layer: Layer;
  d: number;
  source?: string;
  /** Offered by the decor editor; a row without the flag is. */
  selectable?: boolean;
  cols?: number;
  wallBase?: boolean;
  builtin?: boolean;
  imgOff?: string;
  glow?: Glow;
  frames?: Omit<FramesSheet, "data"> & {img: string};
  rock?: Omit<RockStrip, "data"> & {img: string};
  twinkle?: {staticFromRow?: number};
}

export type Catalogue = ReadonlyMap<string, CatalogueItem>;

/** Registers a picture (key, PNG data URI) for loading and returns the key. */
export type RegisterImage = (key: string, data: string) => string;

type BuiltIn = [id: string, name: string, sprite: string | null, sw: number, sh: number, extra?: Partial<CatalogueItem>];

const INSTRUMENT = "樂器";
const FURNITURE = "家具";

// Rows without a sprite are painted by the object painter as "original-" + id.
const BUILT_IN: BuiltIn[] = [
  ["drums", "鼓組", null, 32, 32],
  ["metronome", "節拍器", "metronome-2", 16, 32],
  ["pgm", "伴奏機", "pgm-idle", 32, 32],
  ["mixer", "監聽混音器", "mixer", 32, 32],
  ["drums-blue", "鼓組(藍)", null, 32, 32],
  ["cymbal", "鈸", null, 16, 32],
  ["amp-wall", "吉他音箱牆", "amp-wall", 48, 48, {wallBase: true}],
  ["bass-stack", "貝斯音箱(頭 + 8×10)", "bass-stack", 32, 48, {wallBase: true}],
  ["bass", "電貝斯", null, 16, 48],
  ["guitar-red", "電吉他(紅)", null, 16, 32],
  ["keys-double", "雙層鍵盤", "keys-double", 32, 32],
  ["keys-side", "鍵盤(側放)", "keys-side", 16, 32, {d: 2}],
  ["synth-bass", "合成器貝斯", "synth-bass", 32, 32, {cols: 1}],
  ["desk", "錄音介面書桌", "desk-0", 32, 32, {cat: FURNITURE, selectable: false}],
  ["wardrobe", "換裝衣櫃", "wardrobe-big", 48, 48, {cat: FURNITURE, selectable: false}],
  ["sofa-slate", "霧灰雙人沙發", null, 48, 26, {cat: FURNITURE}],
  ["armchair-slate", "霧灰單人沙發", null, 16, 18, {cat: FURNITURE}],
  ["rug-purple", "紫色圖紋地毯", null, 64, 48, {cat: "地毯", layer: "rug", d: 0}],
];

/** Of the painted rows, only these are offered for placing. */
const PLACEABLE_PAINTED = new Set(["drums", "drums-blue", "cymbal", "bass", "guitar-red"]);

/** The small wall pictures, painted as "wall-" + name, registered as "wall-art-" + name. */
export const WALL_PICTURES: Readonly<Record<string, readonly [number, number]>> = {
  "notice-board": [32, 32],
  "painting-sun": [28, 13],
  "painting-green": [21, 13],
  "poster-1": [16, 32],
  "poster-2": [16, 32],
  "poster-3": [16, 32],
};

export interface CatalogueSources {
  decor: DecorData;
  /** A painted raster as the registry holds it: a canvas on the page. */
  drawable?: (raster: Raster) => Drawable;
}

// Pictures handed to the register function once in the page's life: a second build decodes nothing again.
const registered = new Set<string>();
let current: Catalogue = new Map();

/** The catalogue the last build made (empty before the first). */
export function catalogue(): Catalogue {
  return current;
}

/**
 * Builds the catalogue: the built-in rows (painting their pictures on first
 * use), the furniture records merged in, and the themes', wall pictures' and
 * effects' pictures registered. Replaces and returns the catalogue.
 */
export function buildCatalogue(registerImage: RegisterImage, sources: CatalogueSources): Catalogue {
  const drawable = sources.drawable ?? ((r: Raster) => rasterCanvas(r));
  const register = (key: string, data: string): string => {
    if (!registered.has(key)) {
      registered.add(key);
      registerImage(key, data);
    }
    return key;
  };
  const paint = (key: string, id: string, w: number, h: number): string => {
    if (!hasSprite(key)) setSprite(key, drawable(paintObject(id, w, h)));
    return key;
  };

  const rows = new Map<string, CatalogueItem>();
  for (const [id, name, sprite, sw, sh, extra] of BUILT_IN) {
    const painted = sprite === null;
    const row: CatalogueItem = {
      id,
      name,
      cat: INSTRUMENT,
      img: painted ? paint(`original-${id}`, id, sw, sh) : sprite,
      sx: 0,
      sy: 0,
      sw,
      sh,
      layer: "floor",
      d: 1,
      ...extra,
    };
    if (painted) {
      row.source = SOURCE;
      if (!PLACEABLE_PAINTED.has(id)) row.selectable = false;
    }
    rows.set(id, row);
  }

  for (const rec of sources.decor.furniture) {
    const key = `furniture-${rec.id}`;
    const row: CatalogueItem = {
      id: rec.id,
      name: rec.name,
      cat: rec.cat,
      img: register(key, rec.data),
      sx: 0,
      sy: 0,
      sw: rec.w,
      sh: rec.h,
      layer: rec.layer,
      d: rec.d,
      source: SOURCE,
      selectable: true,
    };
    if (rec.cols !== undefined) row.cols = rec.cols;
    if (rec.wallBase !== undefined) row.wallBase = rec.wallBase;
    if (rec.builtin === false) row.builtin = false;
    if (rec.glow) row.glow = rec.glow;
    if (rec.dataOff) row.imgOff = register(`${key}-off`, rec.dataOff);
    if (rec.frames) {
      const {data, ...sheet} = rec.frames;
      row.frames = {...sheet, img: register(`${key}-frames`, data)};
    }
    // The world frame rocks and twinkles these, so they travel with the row.
    if (rec.rock) {
      const {data, ...strip} = rec.rock;
      row.rock = {...strip, img: register(`${key}-rock`, data)};
    }
    if (rec.twinkle) row.twinkle = {...rec.twinkle};
    const builtIn = rows.get(rec.id);
    if (builtIn) Object.assign(builtIn, row);
    else rows.set(rec.id, row);
  }

  for (const [theme, pictures] of Object.entries(sources.decor.themes)) {
    register(`space-wall-${theme}`, pictures.wall);
    register(`space-wall-off-${theme}`, pictures.wallOff);
    register(`space-floor-${theme}`, pictures.floor);
    register(`space-wall-flow-${theme}`, pictures.flow);
  }
  for (const [name, [w, h]] of Object.entries(WALL_PICTURES)) paint(`wall-art-${name}`, `wall-${name}`, w, h);
  for (const [name, data] of Object.entries(sources.decor.effects)) register(`effect-${name}`, data);

  current = rows;
  return rows;
}

export interface Placed {
  id: string;
  x: number;
  y: number;
}

/** The rehearsal room's instruments, with the theme's drum kit in place of "drums". */
export function defaultRoomLayout(drums = "drums"): Placed[] {
  return [
    {id: drums, x: 7, y: 5},
    {id: "cymbal", x: 9, y: 5},
    {id: "metronome", x: 10, y: 5},
    {id: "bass-stack", x: 1, y: 3},
    {id: "bass", x: 4, y: 4},
    {id: "synth-bass", x: 4, y: 8},
    {id: "amp-wall", x: 12, y: 3},
    {id: "guitar-red", x: 15, y: 4},
    {id: "keys-side", x: 13, y: 7},
    {id: "keys-double", x: 14, y: 8},
  ];
}

/** Where the room puts the n-th other member without a known position (n modulo 8). */
export const MEMBER_SPOTS: readonly (readonly [number, number])[] = [
  [4, 6],
  [12, 5],
  [8, 4],
  [14, 7],
  [8, 7],
  [3, 6],
  [10, 6],
  [15, 5],
];

export const SPAWN = {x: 8, y: 8, dir: "down"} as const;

export const FADER_MIN_DB = -30;
export const FADER_MAX_DB = 24;
