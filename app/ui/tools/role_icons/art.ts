// The role icons: one 12 × 12 picture per instrument, for no instrument
// (headphones: the audience) and for an instrument the page does not know.
// Each is text rows in one shared palette; "." is transparent.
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

/** One icon's rows on a raster; a row or letter out of place is the art's fault, so it throws. */
export function paintRoleIcon(rows: readonly string[]): Raster {
  if (rows.length !== ROLE_ICON_SIZE) throw new Error(`a role icon has ${ROLE_ICON_SIZE} rows, not ${rows.length}`);
  const r = new Raster(ROLE_ICON_SIZE, ROLE_ICON_SIZE);
  rows.forEach((row, y) => {
    if (row.length !== ROLE_ICON_SIZE) throw new Error(`role icon row ${y} is ${row.length} dots wide`);
    Array.from(row).forEach((c, x) => {
      if (c === ".") return;
      const colour = ROLE_PALETTE[c];
      if (colour === undefined) throw new Error(`role icon row ${y} uses "${c}", not in the palette`);
      r.dot(x, y, colour);
    });
  });
  return r;
}

/** Every icon as PNG data, by key. */
export function generateRoleIcons(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, rows] of Object.entries(ROLE_ICON_ROWS)) out[key] = pngDataUri(paintRoleIcon(rows));
  return out;
}

export function roleIconsModule(icons: Record<string, string>): string {
  return `export default ${JSON.stringify(icons)};\n`;
}
