// The role icons: one 12 × 12 picture per instrument, for no instrument
// (headphones: the audience) and for an instrument the page does not know;
// the network icons (one per kind of link) and the microphone that the
// self-mute button tints. Each is text rows in one shared palette; "." is
// transparent.
import {Raster} from "../../src/gfx/raster";
import {pngDataUri} from "../png";

export const ROLE_ICON_SIZE = 12;

export const ROLE_PALETTE: Readonly<Record<string, string>> = {
  G: "#4f8b50",
  d: "#48483e",
  k: "#14151a",
  w: "#f2f2ee",
  r: "#d6453d",
  y: "#e8b23a",
  b: "#3f6fd8",
  n: "#b9773e",
  m: "#8a4a2a",
  g: "#b8bec9",
  R: "#b23a2f",
  h: "#e58a7c",
};

// prettier-ignore
export const ROLE_ICON_ROWS: Readonly<Record<string, readonly string[]>> = {
  audience: [
    "....kkkk....",
    "..kkggggkk..",
    ".kgg....ggk.",
    ".kg......gk.",
    "kg........gk",
    "kg........gk",
    "kkk......kkk",
    "krrk....krrk",
    "krrk....krrk",
    "krrk....krrk",
    "kkk......kkk",
    "............",
  ],
  d: [
    "............",
    "..y......y..",
    "...y....y...",
    "....y..y....",
    ".kkkkkkkkkk.",
    "kwwwwwwwwwwk",
    "krrrrrrrrrrk",
    "kgrgrgrgrgrk",
    "krrrrrrrrrrk",
    "kRRRRRRRRRRk",
    ".kkkkkkkkkk.",
    "............",
  ],
  b: [
    ".....kk.....",
    ".....gg.....",
    ".....kk.....",
    ".....mk.....",
    ".....mk.....",
    ".....mk.....",
    "...kkmkkk...",
    "..kbbbbbbk..",
    "..kbbkkbbk..",
    ".kbbbbbbbbk.",
    ".kbbbwwbbbk.",
    "..kkkkkkkk..",
  ],
  eg: [
    ".....kk.....",
    ".....gg.....",
    ".....kk.....",
    ".....mk.....",
    ".....mk.....",
    "...k.mk.k...",
    "..krkmkkrk..",
    "..krrrrrrk..",
    "...krkkrk...",
    "..krrrrrrk..",
    "..krrwwrrk..",
    "...kkkkkk...",
  ],
  ag: [
    ".....kk.....",
    ".....nn.....",
    ".....kk.....",
    ".....mk.....",
    ".....mk.....",
    "....kmkk....",
    "...knnnnk...",
    "..knnkknnk..",
    "..knkkkknk..",
    ".knnnkknnnk.",
    ".knnnnnnnnk.",
    "..kkkkkkkk..",
  ],
  k: [
    "............",
    "............",
    "kkkkkkkkkkkk",
    "kdddGdddyddk",
    "kkkkkkkkkkkk",
    "kwkwkkwkwkwk",
    "kwkwkkwkwkwk",
    "kwkwkkwkwkwk",
    "kwwwwwwwwwwk",
    "kwwwwwwwwwwk",
    "kkkkkkkkkkkk",
    "............",
  ],
  v: [
    "....kkkk....",
    "...kgggwk...",
    "...kggggk...",
    "...kgdgdk...",
    "...kdgdgk...",
    "....kkkk....",
    ".....kk.....",
    ".....kk.....",
    ".....dd.....",
    ".....kk.....",
    "...kkkkkk...",
    "............",
  ],
  w: [
    ".....kkk....",
    "......yk....",
    "......yk....",
    "......yk....",
    "......yk....",
    "......yk....",
    "..k...yk....",
    ".kyk..yk....",
    ".kyyk.yk....",
    "..kyyyyk....",
    "...kyyk.....",
    "....kk......",
  ],
  s: [
    "....kk.....g",
    "....mk....g.",
    "....mk...g..",
    "...kmmk.g...",
    "..kmnnmg....",
    "..kmnngk....",
    "...kmgmk....",
    "..kmgnnmk...",
    ".kmgnkknmk..",
    ".kmnnnnnmk..",
    "..kmmmmmk...",
    "...kkkkk....",
  ],
  o: [
    "............",
    "......kkkkk.",
    "......kbbbk.",
    "......kbkkk.",
    "......kbk...",
    "......kbk...",
    "......kbk...",
    "...kkkkbk...",
    "..kbbbbbk...",
    "..kbbbbbk...",
    "...kkkkk....",
    "............",
  ],
  unknown: [
    "....kkkk....",
    "...kwwwwk...",
    "..kwwkkwwk..",
    "..kkk.kwwk..",
    ".....kwwk...",
    "....kwwk....",
    "....kwwk....",
    ".....kk.....",
    "....kkkk....",
    "....kwwk....",
    "....kkkk....",
    "............",
  ],
};

// prettier-ignore
export const NETWORK_ICON_ROWS: Readonly<Record<"wired" | "wifi" | "mobile" | "hotspot", readonly string[]>> = {
  // A network plug, its cable going up.
  wired: [
    ".....dd.....",
    ".....dd.....",
    "....kddk....",
    "..kkkkkkkk..",
    "..kwwwwwwk..",
    "..kggggggk..",
    "..kggggggk..",
    "..kyykkyyk..",
    "..kggggggk..",
    "..kkkkkkkk..",
    "....kggk....",
    "....kkkk....",
  ],
  wifi: [
    "............",
    "...bbbbbb...",
    ".bb......bb.",
    "b..bbbbbb..b",
    "..b......b..",
    "....bbbb....",
    "...b....b...",
    "............",
    ".....bb.....",
    ".....bb.....",
    "............",
    "............",
  ],
  mobile: [
    "...kkkkkk...",
    "...kggggk...",
    "...kbbbbk...",
    "...kbwbbk...",
    "...kbbbbk...",
    "...kbbbbk...",
    "...kbbbbk...",
    "...kbbbbk...",
    "...kggggk...",
    "...kgkkgk...",
    "...kggggk...",
    "...kkkkkk...",
  ],
  // A mast sending both ways: the member's own link shared out.
  hotspot: [
    "............",
    ".b........b.",
    "b..b....b..b",
    "b.b..kk..b.b",
    "b.b.kyyk.b.b",
    "b..b.kk.b..b",
    ".b...kk...b.",
    ".....kk.....",
    ".....kk.....",
    "....kddk....",
    "...kddddk...",
    "...kkkkkk...",
  ],
};

export const MIC_ICON_WIDTH = 16;
export const MIC_ICON_HEIGHT = 12;

/**
 * The microphone of the self-mute button, 16 × 12, in one letter: the page
 * paints its dots in one tint (white, or dark grey when muted, with a cross
 * drawn right of it), so it leaves columns 11–15 free.
 */
// prettier-ignore
export const MIC_ICON_ROWS: readonly string[] = [
  "...www..........",
  "..wwwww.........",
  "..wwwww.........",
  "..wwwww.........",
  "..wwwww.........",
  "w.wwwww.w.......",
  "w.wwwww.w.......",
  ".w.www.w........",
  "..wwwww.........",
  "....w...........",
  "....w...........",
  "..wwwww.........",
];

/** Rows of `width` × `height` on a raster; a row or letter out of place is the art's fault, so it throws. */
export function paintRows(rows: readonly string[], width = ROLE_ICON_SIZE, height = ROLE_ICON_SIZE): Raster {
  if (rows.length !== height) throw new Error(`an icon has ${height} rows, not ${rows.length}`);
  const r = new Raster(width, height);
  rows.forEach((row, y) => {
    if (row.length !== width) throw new Error(`icon row ${y} is ${row.length} dots wide`);
    Array.from(row).forEach((c, x) => {
      if (c === ".") return;
      const colour = ROLE_PALETTE[c];
      if (colour === undefined) throw new Error(`icon row ${y} uses "${c}", not in the palette`);
      r.dot(x, y, colour);
    });
  });
  return r;
}

/** One role icon's rows on a raster. */
export function paintRoleIcon(rows: readonly string[]): Raster {
  return paintRows(rows);
}

/** Every role icon as PNG data, by key. */
export function generateRoleIcons(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, rows] of Object.entries(ROLE_ICON_ROWS)) out[key] = pngDataUri(paintRoleIcon(rows));
  return out;
}

/** Every network icon as PNG data, by kind. */
export function generateNetworkIcons(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, rows] of Object.entries(NETWORK_ICON_ROWS)) out[key] = pngDataUri(paintRows(rows));
  return out;
}

/** The built module: the role icons (default), the network icons and the microphone's rows (checked on the way). */
export function roleIconsModule(icons: Record<string, string>, network: Record<string, string> = generateNetworkIcons()): string {
  paintRows(MIC_ICON_ROWS, MIC_ICON_WIDTH, MIC_ICON_HEIGHT);
  return (
    `export default ${JSON.stringify(icons)};\n` +
    `export const network = ${JSON.stringify(network)};\n` +
    `export const mic = ${JSON.stringify(MIC_ICON_ROWS)};\n`
  );
}
