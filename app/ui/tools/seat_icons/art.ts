// The entry dialog's GM and front-of-house seat icons, 12 × 12 like the role
// icons beside them: a gold crown with its jewels, and a mixing desk with its
// faders. Text rows in one palette; "." is transparent.
import {Raster} from "../../src/gfx/raster";
import {pngDataUri} from "../png";

export const SEAT_ICON_SIZE = 12;

export const SEAT_PALETTE: Readonly<Record<string, string>> = {
  k: "#14151a",
  y: "#e8b23a",
  Y: "#b8862a",
  r: "#d6453d",
  b: "#3f6fd8",
  g: "#b8bec9",
  d: "#48483e",
  G: "#4f8b50",
  w: "#f2f2ee",
};

// prettier-ignore
export const SEAT_ICON_ROWS: Readonly<Record<"gm" | "foh", readonly string[]>> = {
  gm: [
    "............",
    "............",
    "k....kk....k",
    "yk..kyyk..ky",
    "yyk.kyyk.kyy",
    "yyykyyyykyyy",
    "yyyyyryyyyyy",
    "yyyyrrryyyyy",
    "YyyyyryyybyY",
    "YYYYYYYYYYYY",
    "kkkkkkkkkkkk",
    "............",
  ],
  foh: [
    "............",
    "kkkkkkkkkkkk",
    "kdgddgddgddk",
    "kdgddgddgddk",
    "kwwddgddgddk",
    "kdgddgdwwddk",
    "kdgdwwddgddk",
    "kdgddgddgddk",
    "kdddddddddGk",
    "kkkkkkkkkkkk",
    ".kk......kk.",
    "............",
  ],
};

/** One icon on a raster; a row or letter out of place is the art's fault, so it throws. */
export function paintSeatIcon(rows: readonly string[]): Raster {
  if (rows.length !== SEAT_ICON_SIZE) throw new Error(`a seat icon has ${SEAT_ICON_SIZE} rows, not ${rows.length}`);
  const r = new Raster(SEAT_ICON_SIZE, SEAT_ICON_SIZE);
  rows.forEach((row, y) => {
    if (row.length !== SEAT_ICON_SIZE) throw new Error(`seat icon row ${y} is ${row.length} dots wide`);
    Array.from(row).forEach((c, x) => {
      if (c === ".") return;
      const colour = SEAT_PALETTE[c];
      if (colour === undefined) throw new Error(`seat icon row ${y} uses "${c}", not in the palette`);
      r.dot(x, y, colour);
    });
  });
  return r;
}

/** Both icons as PNG data, by seat. */
export function generateSeatIcons(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, rows] of Object.entries(SEAT_ICON_ROWS)) out[key] = pngDataUri(paintSeatIcon(rows));
  return out;
}

/** The page's module of the icons: small and fixed, so it is kept in the tree beside the code that shows them. */
export function seatIconsModule(icons: Record<string, string>): string {
  const lines = Object.entries(icons).map(([key, uri]) => `  ${key}: ${JSON.stringify(uri)},`);
  return [
    "// Drawn by app/ui/tools/gen-seat-icons.ts from tools/seat_icons/art.ts; run it again after changing the art.",
    "export const SEAT_ICONS: Readonly<Record<\"gm\" | \"foh\", string>> = {",
    ...lines,
    "};",
    "",
  ].join("\n");
}
