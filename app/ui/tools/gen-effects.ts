// The room effects' pictures, drawn at build time into the decor data (the
// decor data generator calls this): the gift-fall sheet, 3 × 3 cells of
// 13 × 13 dots, a row per present and a column per sway (tilted left,
// upright, tilted right). The snow is drawn by the page itself.
import {INK, Mask, material, paintMask} from "../src/gfx/dots";
import {GIFT_CELL} from "../src/gfx/effects";
import {Raster} from "../src/gfx/raster";
import {sheet} from "./furniture/art";
import {pngDataUri} from "./png";

/** Box and ribbon colours of the three presents. */
const PRESENTS: readonly [box: string, ribbon: string][] = [
  ["#d8423a", "#f4c84a"],
  ["#3f9a5a", "#e8463e"],
  ["#4a7ad0", "#f4f4ec"],
];

/** One upright present: a box with a ribbon cross and a bow. */
function present(box: string, ribbon: string): Raster {
  const r = new Raster(GIFT_CELL, GIFT_CELL);
  paintMask(r, new Mask(GIFT_CELL, GIFT_CELL).rect(2, 5, 9, 7), material(box, 30));
  paintMask(r, new Mask(GIFT_CELL, GIFT_CELL).rect(1, 4, 11, 3), material(box, 36));
  r.rect(6, 5, 1, 6, ribbon).rect(2, 5, 9, 1, ribbon);
  // The bow: two loops and a knot.
  paintMask(r, new Mask(GIFT_CELL, GIFT_CELL).ellipse(4.5, 2, 1.5, 1).ellipse(7.5, 2, 1.5, 1), material(ribbon, 24), INK);
  r.rect(6, 3, 1, 2, ribbon);
  return r;
}

/** The picture turned about its centre by `angle`, nearest dot. */
function turned(src: Raster, angle: number): Raster {
  const out = new Raster(src.width, src.height);
  const c = (src.width - 1) / 2;
  const cos = Math.cos(angle);
  const sin = Math.sin(angle);
  for (let y = 0; y < src.height; y++) {
    for (let x = 0; x < src.width; x++) {
      const sx = Math.round(c + (x - c) * cos + (y - c) * sin);
      const sy = Math.round(c - (x - c) * sin + (y - c) * cos);
      out.put(x, y, src.at(sx, sy));
    }
  }
  return out;
}

const SWAY = 0.3;

export function giftSheet(): Raster {
  const cells = PRESENTS.flatMap(([box, ribbon]) => {
    const upright = present(box, ribbon);
    return [turned(upright, -SWAY), upright, turned(upright, SWAY)];
  });
  return sheet(cells, 3);
}

/** The effect pictures as the decor data keeps them. */
export function generateEffects(): Record<string, string> {
  return {"gift-fall": pngDataUri(giftSheet())};
}
