// Where an object stands and what it blocks: an anchor tile becomes a
// footprint, floor objects must leave every member's standing spot reachable
// from the spawn cell, and a room's stored scene (the service's record, so
// outside data) decodes into a theme, a layout that walls nobody in, the lit
// objects and the effect. Pure: the catalogue comes in as a parameter.
import {MEMBER_SPOTS, SPAWN, type CatalogueItem, type Placed} from "./catalogue";
import {defaultLayout, isTheme, themeById} from "./themes";

/** What placement needs of a catalogue row. */
export type PlacementRow = Pick<CatalogueItem, "layer" | "d" | "sw" | "sh" | "cols"> & {rock?: {w: number; vis: readonly [number, number]}};
export type PlacementCatalogue = ReadonlyMap<string, PlacementRow>;

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Footprint {
  /** The cells it blocks. */
  rect: Rect;
  /** The cells it covers on screen. */
  area: Rect;
  /** Where its picture's top-left goes, in tiles. */
  draw: {x: number; y: number};
  /** Its area widened to where it sways (rockers only). */
  reach?: Rect;
}

const TILE = 16;
export const ROOM_COLS = 16;
export const ROOM_ROWS = 10;
export const FIRST_FLOOR_ROW = 4;

export function footprint(row: PlacementRow, x: number, y: number): Footprint {
  const w = row.cols ?? Math.ceil(row.sw / TILE);
  if (row.layer === "floor") {
    const l = Math.max(row.d, Math.ceil(row.sh / TILE));
    const area = {x, y: y + row.d - l, w, h: l};
    const draw = {x: x + (w - row.sw / TILE) / 2, y: y + row.d - row.sh / TILE};
    const fp: Footprint = {rect: {x, y, w, h: row.d}, area, draw};
    if (row.rock) {
      const [from, to] = row.rock.vis;
      const u = draw.x + ((row.sw - row.rock.w) / 2 + from) / TILE;
      const left = Math.min(x, u);
      fp.reach = {x: left, y: area.y, w: Math.max(x + w, u + (to - from) / TILE) - left, h: l};
    }
    return fp;
  }
  const h = Math.ceil(row.sh / TILE);
  const rect = {x, y, w, h};
  return {rect, area: {...rect}, draw: {x: x + (w - row.sw / TILE) / 2, y: y + (h - row.sh / TILE) / 2}};
}

/** The eight member spots and the spawn cell, as "x,y". */
const STANDING = [...MEMBER_SPOTS.map(([x, y]) => `${x},${y}`), `${SPAWN.x},${SPAWN.y}`];
const STANDING_SET = new Set(STANDING);

function blocked(layout: readonly Placed[], catalogue: PlacementCatalogue): Set<string> {
  const cells = new Set<string>();
  for (const p of layout) {
    const row = catalogue.get(p.id);
    if (!row || row.layer !== "floor") continue;
    const {rect} = footprint(row, p.x, p.y);
    for (let y = rect.y; y < rect.y + rect.h; y++) for (let x = rect.x; x < rect.x + rect.w; x++) cells.add(`${x},${y}`);
  }
  return cells;
}

/**
 * The standing spots ("x,y", the spawn cell included) a player can walk to
 * from the spawn cell, in the floor's columns 0–15 and rows 4–9, around floor
 * objects and never through another spot. None when the spawn is covered.
 */
export function reachableSpots(layout: readonly Placed[], catalogue: PlacementCatalogue): Set<string> {
  const wall = blocked(layout, catalogue);
  const start = `${SPAWN.x},${SPAWN.y}`;
  const found = new Set<string>();
  if (wall.has(start)) return found;
  const seen = new Set([start]);
  const queue: [number, number][] = [[SPAWN.x, SPAWN.y]];
  found.add(start);
  while (queue.length > 0) {
    const [x, y] = queue.shift()!;
    for (const [nx, ny] of [[x + 1, y], [x - 1, y], [x, y + 1], [x, y - 1]] as const) {
      const key = `${nx},${ny}`;
      if (nx < 0 || nx >= ROOM_COLS || ny < FIRST_FLOOR_ROW || ny >= ROOM_ROWS || seen.has(key) || wall.has(key)) continue;
      seen.add(key);
      if (STANDING_SET.has(key)) found.add(key);
      else queue.push([nx, ny]);
    }
  }
  return found;
}

/** Whether adding a floor object makes a spot that is reachable now unreachable. */
export function cutsOff(layout: readonly Placed[], object: Placed, catalogue: PlacementCatalogue): boolean {
  if (catalogue.get(object.id)?.layer !== "floor") return false;
  const after = reachableSpots([...layout, object], catalogue);
  for (const spot of reachableSpots(layout, catalogue)) if (!after.has(spot)) return true;
  return false;
}

export interface RoomEffect {
  id: string;
  name: string;
  category: string;
}

export const EFFECTS: readonly RoomEffect[] = [
  {id: "snow-fall", name: "米字飄雪", category: "特效"},
  {id: "gift-fall", name: "聖誕禮物飄落", category: "特效"},
];

export function effectById(id: string | null | undefined): RoomEffect | undefined {
  return EFFECTS.find((e) => e.id === id);
}

const strip = (id: string, prefix: string): string => (id.startsWith(prefix) ? id.slice(prefix.length) : id);

/** An effect id as the service stores it ("effect." + id) or bare; null unless it names a known effect. */
export function effectOf(stored: unknown): string | null {
  if (typeof stored !== "string") return null;
  const id = strip(stored, "effect.");
  return effectById(id) ? id : null;
}

export interface DecodedScene {
  theme: string;
  layout: Placed[];
  /** Furniture ids that are lit. */
  lit: string[];
  wallLit: boolean;
  effect: string | null;
}

const isCell = (v: unknown, max: number): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= max;
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/**
 * A room's scene as the service returns it, decoded. Whatever the record
 * holds, this returns a scene to draw: malformed entries are left out, and a
 * record that is not an object is no scene (the default look).
 */
export function decodeScene(scene: unknown, catalogue: PlacementCatalogue): DecodedScene {
  const record = isRecord(scene) ? scene : null;
  const storedTheme = typeof record?.theme_id === "string" ? strip(record.theme_id, "theme.") : null;
  const known = isTheme(storedTheme);
  const theme = themeById(storedTheme).id;
  const items = Array.isArray(record?.lit_items) ? record.lit_items.filter((v): v is string => typeof v === "string") : [];
  const lit = items.filter((v) => v.startsWith("furniture.")).map((v) => strip(v, "furniture."));
  const wallLit = known && items.includes(`theme.${theme}`);
  const effect = effectOf(record?.effect_id);
  if (!known || !Array.isArray(record?.layout)) return {theme, layout: defaultLayout(theme), lit, wallLit, effect};
  const layout: Placed[] = [];
  for (const entry of record.layout as unknown[]) {
    if (!isRecord(entry) || typeof entry.item_id !== "string" || !isCell(entry.x, ROOM_COLS - 1) || !isCell(entry.y, ROOM_ROWS - 1)) continue;
    const placed = {id: strip(entry.item_id, "furniture."), x: entry.x, y: entry.y};
    if (!cutsOff(layout, placed, catalogue)) layout.push(placed);
  }
  return {theme, layout, lit, wallLit, effect};
}
