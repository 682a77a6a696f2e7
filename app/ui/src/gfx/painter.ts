// The built-in objects the page paints itself, at the caller's size: the
// drum kits, a cymbal, a bass and a guitar on stands, a rug, two sofas and
// the small wall pictures (which the wall textures also draw at other sizes).
import {box, INK, LINE, Mask, material, oval, paintMask, shade, type Material} from "./dots";
import {Raster} from "./raster";

export const NO_PAINTING = "缺少原創物件繪圖：";

const CHROME: Material = ["#e0e4ea", "#b8bec9", "#838897"];
const BRASS: Material = ["#f3d77a", "#d9b54a", "#a8842c"];
const HEAD: Material = ["#f8f8f8", "#e4ded0", "#c4bba8"];
const WOOD: Material = ["#c89460", "#ac7949", "#7e6151"];
const SLATE: Material = ["#8a97a8", "#6b7788", "#4f5968"];

function mask(r: Raster): Mask {
  return new Mask(r.width, r.height);
}

/** A thin stand: a pole down to a tripod of two splayed legs. */
function stand(r: Raster, x: number, top: number, bottom: number): void {
  r.line(x, top, x, bottom - 2, LINE);
  r.line(x, bottom - 2, x - 3, bottom - 1, LINE);
  r.line(x, bottom - 2, x + 3, bottom - 1, LINE);
  r.dot(x, bottom - 1, LINE);
}

function cymbalDisc(r: Raster, cx: number, cy: number, rx: number): void {
  paintMask(r, mask(r).ellipse(cx, cy, rx, 1), BRASS);
  r.dot(cx, cy - 1, CHROME[2]);
}

/** A kit of four drums, bass drum and two cymbals in the given shell colours. */
export function drums(r: Raster, shell: Material): void {
  const {width: w, height: h} = r;
  const cx = Math.floor(w / 2);
  // Cymbals behind everything: hi-hat left, crash right.
  stand(r, 4, Math.round(h * 0.3), h);
  cymbalDisc(r, 4, Math.round(h * 0.3), 4);
  stand(r, w - 4, Math.round(h * 0.2), h);
  cymbalDisc(r, w - 5, Math.round(h * 0.2), 4);
  // Floor tom right, snare left.
  box(r, cx + 7, Math.round(h * 0.55), 7, Math.round(h * 0.38), shell);
  paintMask(r, mask(r).ellipse(cx + 10, Math.round(h * 0.55), 3, 1), HEAD);
  r.line(cx - 12, Math.round(h * 0.62), cx - 12, h - 1, LINE);
  box(r, cx - 15, Math.round(h * 0.5), 7, 5, CHROME);
  paintMask(r, mask(r).ellipse(cx - 12, Math.round(h * 0.5), 3, 1), HEAD);
  // Bass drum: a round front head in its shell ring.
  const by = h - Math.round(h * 0.28) - 1;
  const br = Math.round(h * 0.27);
  oval(r, cx, by, br, br, shell);
  oval(r, cx, by, br - 2, br - 2, HEAD, null);
  r.rect(cx - 3, by - 1, 7, 2, shell[1]);
  // Two rack toms on the bass drum.
  for (const dx of [-5, 5]) {
    box(r, cx + dx - 3, by - br - 6, 7, 6, shell);
    paintMask(r, mask(r).ellipse(cx + dx, by - br - 6, 3, 1), HEAD);
  }
  r.line(cx, by - br - 1, cx, by - br + 1, LINE);
}

/** A bass or guitar with `neck` dots of neck, standing in a stand at the bottom. */
export function strung(r: Raster, body: Material, neck: number, bodyHeight: number): void {
  const {width: w, height: h} = r;
  const cx = Math.floor(w / 2);
  const bodyTop = h - 4 - bodyHeight;
  // Neck and headstock above the body.
  const neckTop = bodyTop - neck;
  box(r, cx - 1, neckTop, 3, neck + 2, WOOD);
  box(r, cx - 2, neckTop - 4, 5, 5, ["#5a4438", "#46352c", "#2f241e"]);
  r.dot(cx - 2, neckTop - 3, CHROME[0]).dot(cx + 2, neckTop - 2, CHROME[0]);
  // Body: two rounded bouts.
  const m = mask(r)
    .ellipse(cx, bodyTop + Math.round(bodyHeight * 0.3), Math.round(w * 0.28), Math.round(bodyHeight * 0.3))
    .ellipse(cx, bodyTop + Math.round(bodyHeight * 0.68), Math.round(w * 0.36), Math.round(bodyHeight * 0.34));
  paintMask(r, m, body);
  r.rect(cx - 2, bodyTop + Math.round(bodyHeight * 0.55), 5, 1, INK);
  r.rect(cx - 2, bodyTop + Math.round(bodyHeight * 0.35), 5, 2, "#1b1b22");
  // The stand it leans in.
  r.line(cx - 5, h - 1, cx, h - 4, LINE).line(cx + 5, h - 1, cx, h - 4, LINE);
  r.line(cx - 5, h - 4, cx + 5, h - 4, LINE);
}

function rug(r: Raster): void {
  const {width: w, height: h} = r;
  const m = mask(r).rect(3, 0, w - 6, h);
  paintMask(r, m, ["#8e6cc0", "#6d4ea0", "#54397e"]);
  r.rect(6, 3, w - 12, h - 6, "#54397e");
  r.rect(7, 4, w - 14, h - 8, "#7c5cb0");
  // A repeating lozenge pattern in the field.
  for (let y = 8; y < h - 8; y += 8) {
    for (let x = 12 + ((y / 8) % 2) * 6; x < w - 12; x += 12) {
      r.dot(x, y - 2, "#c9a6f0").dot(x - 2, y, "#c9a6f0").dot(x + 2, y, "#c9a6f0").dot(x, y + 2, "#c9a6f0").dot(x, y, "#e6c45c");
    }
  }
  // Fringes every 4 dots on the short edges.
  for (let y = 1; y < h - 1; y += 4) {
    r.rect(0, y, 3, 1, "#e8dcc8");
    r.rect(w - 3, y, 3, 1, "#e8dcc8");
  }
}

/** A sofa of `seats` cushions (one: an armchair) in a material. */
export function sofa(r: Raster, seats: number, cover: Material = SLATE): void {
  const {width: w, height: h} = r;
  const legs = 2;
  const arm = Math.max(3, Math.round(w / 8));
  box(r, 1, 1, w - 2, Math.round(h * 0.55), cover);
  const seatTop = Math.round(h * 0.45);
  box(r, 0, seatTop, w, h - seatTop - legs, cover);
  // Cushions on the seat and against the back.
  const inner = w - 2 * arm;
  const cw = Math.floor(inner / seats);
  for (let i = 0; i < seats; i++) {
    const x = arm + i * cw;
    box(r, x, 3, cw, seatTop - 2, material(shade(cover[1], 10), 16));
    box(r, x, seatTop, cw, Math.round((h - seatTop) * 0.45), material(shade(cover[1], 6), 16));
  }
  // Arms over the cushions' ends.
  box(r, 0, seatTop - 3, arm, h - seatTop + 1 - legs, cover);
  box(r, w - arm, seatTop - 3, arm, h - seatTop + 1 - legs, cover);
  for (const x of [1, w - 3]) r.rect(x, h - legs, 2, legs, WOOD[2]);
}

function frame(r: Raster, border: string): void {
  const {width: w, height: h} = r;
  r.rect(0, 0, w, h, border);
  r.rect(1, 1, w - 2, h - 2, shade(border, 30));
  r.rect(0, h - 1, w, 1, shade(border, -25)).rect(w - 1, 0, 1, h, shade(border, -25));
}

function noticeBoard(r: Raster): void {
  const {width: w, height: h} = r;
  frame(r, "#7e6151");
  r.rect(2, 2, w - 4, h - 4, "#c49a62");
  for (let i = 0; i < (w * h) / 12; i++) r.dot(2 + ((i * 37) % (w - 4)), 2 + ((i * 53 + 7) % (h - 4)), "#a97f4a");
  const notes: [number, number, string][] = [
    [0.12, 0.14, "#f8f8f8"],
    [0.55, 0.2, "#f5e27a"],
    [0.25, 0.56, "#9fd3f0"],
  ];
  const nw = Math.max(3, Math.round(w * 0.34));
  const nh = Math.max(3, Math.round(h * 0.3));
  for (const [fx, fy, paper] of notes) {
    const x = Math.round(fx * w);
    const y = Math.round(fy * h);
    r.rect(x + 1, y + 1, nw, nh, "#8a6a40");
    r.rect(x, y, nw, nh, paper);
    for (let ly = y + 2; ly < y + nh - 1; ly += 2) r.rect(x + 1, ly, Math.max(1, nw - 3), 1, shade(paper, -70));
    r.dot(x + Math.floor(nw / 2), y, "#e0483e");
  }
}

function paintingSun(r: Raster): void {
  const {width: w, height: h} = r;
  frame(r, "#9a6a3a");
  const sea = Math.round(h * 0.62);
  for (let y = 2; y < h - 2; y++) {
    const t = (y - 2) / Math.max(1, h - 4);
    r.rect(2, y, w - 4, 1, y < sea ? shade("#f08a4b", -t * 60 + 20) : shade("#3f6fa8", -(y - sea) * 8));
  }
  const sx = Math.round(w * 0.62);
  paintMask(r, new Mask(w, h).ellipse(sx, sea - 1, Math.max(1, Math.round(h * 0.18)), Math.max(1, Math.round(h * 0.18))), ["#fff4b0", "#ffd060", "#f0a040"], null);
  r.rect(2, sea, w - 4, 1, "#f7c873");
  for (let y = sea + 1; y < h - 2; y += 2) r.rect(sx - 1, y, 3, 1, "#ffd060");
}

function paintingGreen(r: Raster): void {
  const {width: w, height: h} = r;
  frame(r, "#6f5a40");
  r.rect(2, 2, w - 4, h - 4, "#bfe0f0");
  const hill = (cx: number, top: number, colour: string): void => {
    for (let x = 2; x < w - 2; x++) {
      const y = Math.round(top + ((x - cx) * (x - cx)) / Math.max(4, w * 0.9));
      if (y < h - 2) r.rect(x, Math.max(2, y), 1, h - 2 - Math.max(2, y), colour);
    }
  };
  hill(Math.round(w * 0.3), Math.round(h * 0.45), "#7fb069");
  hill(Math.round(w * 0.75), Math.round(h * 0.6), "#5a8f4e");
  r.dot(Math.round(w * 0.75), 3, "#f8f8f8").dot(Math.round(w * 0.75) + 1, 3, "#f8f8f8");
}

const POSTERS = ["#e8695d", "#4e9ad0", "#e8b23a"];

function poster(r: Raster, n: number): void {
  const {width: w, height: h} = r;
  const bg = POSTERS[(n - 1) % 3]!;
  r.rect(0, 0, w, h, shade(bg, -60));
  r.rect(1, 1, w - 2, h - 2, bg);
  // A bold figure: a guitar, a star or a record, then a title bar.
  const cx = Math.floor(w / 2);
  const cy = Math.round(h * 0.4);
  const s = Math.max(2, Math.round(Math.min(w, h) * 0.3));
  if (n % 3 === 1) {
    r.line(cx, cy - s - 2, cx, cy + 1, "#3a2a22");
    paintMask(r, new Mask(w, h).ellipse(cx, cy + Math.round(s * 0.6), Math.round(s * 0.8), Math.round(s * 0.7)), ["#fff4d8", "#f2e2c0", "#c8b48e"], null);
  } else if (n % 3 === 2) {
    const m = new Mask(w, h);
    const pts: [number, number][] = [];
    for (let i = 0; i < 10; i++) {
      const a = -Math.PI / 2 + (i * Math.PI) / 5;
      const rr = i % 2 === 0 ? s : s * 0.45;
      pts.push([cx + 0.5 + Math.cos(a) * rr, cy + 0.5 + Math.sin(a) * rr]);
    }
    paintMask(r, m.poly(pts), ["#fff8c0", "#f8e27a", "#d8b84a"], null);
  } else {
    paintMask(r, new Mask(w, h).ellipse(cx, cy, s, s), ["#4a4a5a", "#26262e", "#16161b"], null);
    r.dot(cx, cy, "#e0483e");
  }
  const ty = Math.round(h * 0.72);
  r.rect(2, ty, w - 4, Math.max(1, Math.round(h * 0.08)), "#f8f8f8");
  r.rect(3, ty + Math.max(2, Math.round(h * 0.12)), Math.max(1, w - 8), 1, shade(bg, -50));
}

/**
 * Paints a built-in object at the caller's size. Unknown ids are a fault of
 * the caller (only the built-in rows reach here), so they throw.
 */
export function paintObject(id: string, width: number, height: number): Raster {
  const r = new Raster(width, height);
  switch (id) {
    case "drums":
      drums(r, ["#c07a48", "#9a5a34", "#6e3c22"]);
      break;
    case "drums-blue":
      drums(r, ["#6f9ad8", "#3f6fb0", "#2a4c80"]);
      break;
    case "cymbal":
      stand(r, Math.floor(width / 2), Math.round(height * 0.3), height);
      cymbalDisc(r, Math.floor(width / 2), Math.round(height * 0.3), Math.floor(width / 2) - 1);
      break;
    case "bass":
      strung(r, ["#6fc0b0", "#3f9a8a", "#2a6e62"], 17, Math.round(height * 0.36));
      break;
    case "guitar-red":
      strung(r, ["#f07a6a", "#d6453d", "#a8323a"], 13, Math.round(height * 0.4));
      break;
    case "rug-purple":
      rug(r);
      break;
    case "sofa-slate":
      sofa(r, 2);
      break;
    case "armchair-slate":
      sofa(r, 1);
      break;
    case "wall-notice-board":
      noticeBoard(r);
      break;
    case "wall-painting-sun":
      paintingSun(r);
      break;
    case "wall-painting-green":
      paintingGreen(r);
      break;
    case "wall-poster-1":
    case "wall-poster-2":
    case "wall-poster-3":
      poster(r, Number(id.slice(-1)));
      break;
    default:
      throw new Error(NO_PAINTING + id);
  }
  return r;
}
