import type {Placed} from "../gfx/catalogue";
import type {Layer} from "../gfx/decor_types";
import type {SceneObject} from "./scene";
import type {RoomRow, WorldScene} from "./scenes";

// A decor layout becomes the scene's objects: floor furniture stands and
// blocks its cells, rugs and wall items lie flat under everyone. Each scene
// keeps its own layout: the space its theme's, the room the room look's,
// another editable scene the page's stored copy.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Geometry {
  rect: Rect;
  area: Rect;
  draw: {x: number; y: number};
  reach?: Rect;
}

/** The placement geometry of a catalogue row at an anchor tile. */
export type FootprintOf = (row: RoomRow, x: number, y: number) => Geometry;

export interface PlacedObject extends SceneObject {
  row: RoomRow;
  id: string;
  layer: Layer;
  /** Where the picture's top-left goes, in tiles. */
  drawX: number;
  drawY: number;
  /** The entry's index in the layout, kept across skipped entries. */
  index: number;
  area: Rect;
  reach: Rect;
  label?: string;
  use?: RoomRow["use"];
}

export interface LaidOut {
  objects: PlacedObject[];
  floorObjects: PlacedObject[];
}

export function layoutObjects(layout: readonly unknown[], catalog: ReadonlyMap<string, RoomRow>, footprint: FootprintOf): LaidOut {
  const standing: PlacedObject[] = [];
  const flat: PlacedObject[] = [];
  const used = new Set<string>();
  layout.forEach((entry, index) => {
    if (!isPlaced(entry)) return;
    const row = catalog.get(entry.id);
    if (!row) return;
    const g = footprint(row, entry.x, entry.y);
    const object: PlacedObject = {
      row,
      id: row.id,
      layer: row.layer,
      x: entry.x,
      y: entry.y,
      sw: row.sw,
      sh: row.sh,
      drawX: g.draw.x,
      drawY: g.draw.y,
      index,
      area: g.area,
      reach: g.reach ?? g.area,
    };
    if (row.use !== undefined || row.label !== undefined) {
      // A second metronome is furniture: one label, one thing Space opens.
      if (!used.has(row.id)) {
        used.add(row.id);
        if (row.label !== undefined) object.label = row.label;
        if (row.use !== undefined) object.use = row.use;
      }
    }
    if (row.layer === "floor") {
      object.foot = {fx: g.rect.x, fy: g.rect.y, fw: g.rect.w, fh: g.rect.h};
      standing.push(object);
    } else flat.push(object);
  });
  const floorObjects = [...flat.filter((o) => o.layer !== "wall"), ...flat.filter((o) => o.layer === "wall")];
  return {objects: standing, floorObjects};
}

export function isPlaced(entry: unknown): entry is Placed {
  if (typeof entry !== "object" || entry === null) return false;
  const e = entry as Record<string, unknown>;
  return typeof e.id === "string" && Number.isInteger(e.x) && Number.isInteger(e.y);
}

/** The queries another area answers: the room's look and the space's theme. */
export interface LayoutQueries {
  /** The personal space's stored layout (its theme's defaults when the stored one is invalid). */
  spaceLayout(): unknown[];
  /** The room's layout from the service's room look. */
  roomLayout(): unknown[];
  /** A stored layout is usable: the layout rule the decor editor holds saves to. */
  validLayout(layout: unknown): layout is unknown[];
}

export interface LayoutStore {
  getItem(key: string): string | null;
}

export function layoutKey(scene: string): string {
  return `tv-layout-v2-${scene}`;
}

/** The layout the scene shows when nobody hands it one. */
export function storedLayout(scene: WorldScene, queries: LayoutQueries, store: LayoutStore): unknown[] {
  if (scene.key === "space") return queries.spaceLayout();
  if (scene.key === "room") return queries.roomLayout();
  const defaults = (): unknown[] => (scene.decor ? scene.decor.defaults().map((p) => ({...p})) : []);
  if (!scene.decor?.editable) return defaults();
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(store.getItem(layoutKey(scene.key)) ?? "null");
  } catch {
    parsed = null;
  }
  return queries.validLayout(parsed) ? parsed : defaults();
}

/** The decor area's button and mode. */
export interface DecorHooks {
  showDecorButton(shown: boolean): void;
  leaveDecorMode(): void;
}

export interface LayoutDeps {
  catalog: ReadonlyMap<string, RoomRow> | null;
  footprint: FootprintOf;
  queries: LayoutQueries;
  store: LayoutStore;
  decor: DecorHooks;
}

/** Lays `layout` (none: the scene's stored one) into the scene's object lists. */
export function layoutScene(scene: WorldScene, deps: LayoutDeps, layout?: unknown[]): void {
  const editable = scene.decor?.editable === true;
  deps.decor.showDecorButton(editable);
  if (!editable) deps.decor.leaveDecorMode();
  if (!scene.decor || !deps.catalog) return;
  const list = layout ?? storedLayout(scene, deps.queries, deps.store);
  const {objects, floorObjects} = layoutObjects(list, deps.catalog, deps.footprint);
  Object.assign(scene, {layout: list, objects, floorObjects});
}
