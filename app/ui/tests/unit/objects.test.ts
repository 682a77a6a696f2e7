import {afterEach, describe, expect, it} from "vitest";
import type {CatalogueItem} from "../../src/gfx/catalogue";
import {effectTime, FLAKE, presents, ROOM_H, ROOM_W, snowDots} from "../../src/gfx/effects";
import {animationFrame, drawEffect, drawingOrder, drawObject, effectIcon, glowPulse, useCanvasFactory} from "../../src/gfx/objects";
import {setSprite, type Drawable} from "../../src/gfx/sprites";

const g = globalThis as {matchMedia?: unknown};
afterEach(() => {
  delete g.matchMedia;
});
const reduce = (): void => {
  g.matchMedia = () => ({matches: true});
};

/** A 2D context that writes down what is drawn with what. */
class Recorder {
  calls: string[] = [];
  globalAlpha = 1;
  fillStyle = "";
  shadowOffsetX = 0;
  shadowOffsetY = 0;
  shadowBlur = 0;
  shadowColor = "";
  imageSmoothingEnabled = true;
  constructor(readonly canvas: {width: number; height: number; name: string}) {}
  getTransform(): {a: number} {
    return {a: 2};
  }
  drawImage(image: {name?: string}, ...args: number[]): void {
    this.calls.push(`image ${image.name ?? "?"} ${args.join(",")} alpha ${this.globalAlpha}`);
  }
  fillRect(...args: number[]): void {
    this.calls.push(`rect ${this.fillStyle} ${args.join(",")}${this.shadowBlur ? ` shadow ${this.shadowColor} ${this.shadowBlur} +${this.shadowOffsetX}` : ""}`);
  }
  beginPath(): void {}
  moveTo(): void {}
  ellipse(...args: number[]): void {
    this.calls.push(`ellipse ${args.slice(0, 4).join(",")}`);
  }
  fill(rule: string): void {
    this.calls.push(`fill ${this.fillStyle} ${rule}`);
  }
}

const made: Recorder[] = [];
useCanvasFactory((w, h) => {
  const canvas = {width: w, height: h, name: `glow${made.length}`, getContext: () => ctx};
  const ctx = new Recorder(canvas);
  made.push(ctx);
  return canvas as unknown as HTMLCanvasElement;
});

const picture = (name: string): Drawable => ({name}) as unknown as Drawable;
setSprite("t-lamp", picture("lamp"));
setSprite("t-lamp-off", picture("lamp-off"));
setSprite("t-lamp-frames", picture("frames"));

const lamp: CatalogueItem = {
  id: "t-lamp",
  name: "lamp",
  cat: "燈具區",
  img: "t-lamp",
  imgOff: "t-lamp-off",
  sx: 0,
  sy: 0,
  sw: 10,
  sh: 8,
  layer: "floor",
  d: 1,
  frames: {img: "t-lamp-frames", w: 10, h: 8, columns: 4, count: 6, ms: 250},
  glow: {
    back: {x: 0, y: 0, w: 10, h: 8, rings: [[1, "#ff000020"], [0.5, "#ff000040"]]},
    blurs: [{x: 2, y: 2, w: 4, h: 2, color: "#ffb347", sigma: 1, times: 2}],
    cores: [{x: 3, y: 3, w: 2, h: 1, color: "#fff0b8"}],
  },
};

function draw(lit: boolean, now?: number, alpha = 1): string[] {
  const ctx = new Recorder({width: 0, height: 0, name: "room"});
  drawObject(ctx as unknown as CanvasRenderingContext2D, lamp, 100, 50, 3, () => lit, alpha, lamp.img, now);
  return ctx.calls;
}

describe("drawObject", () => {
  it("draws an unlit lamp's unlit picture, still and without glow", () => {
    expect(draw(false, 1000)).toEqual(["image lamp-off 0,0,10,8,100,50,30,24 alpha 1"]);
  });

  it("draws a lit lamp's back glow, animation cell, front glow and cores in that order", () => {
    // 1250 ms is frame 5: column 1 of sheet row 1.
    const calls = draw(true, 1250, 0.5);
    expect(calls).toHaveLength(4);
    expect(calls[0]).toMatch(/^image glow\d+ .* alpha 0.5$/);
    expect(calls[1]).toBe("image frames 10,8,10,8,100,50,30,24 alpha 1");
    expect(calls[2]).toMatch(/^image glow\d+ .* alpha 0.5$/);
    expect(calls[3]).toBe("rect #fff0b8 109,59,6,3");
  });

  it("renders each glow once per scale, the back in concentric bands, the front from shadows out of sight", () => {
    const before = made.length;
    draw(true, 0);
    draw(true, 500);
    expect(made.length).toBe(before); // both made by the test above at this scale
    const back = made.find((c) => c.calls.some((call) => call.startsWith("ellipse")))!;
    // c = 3 × 2 = 6 device dots per picture dot; a margin of 1/6 dot makes the canvas 62 × 50.
    expect([back.canvas.width, back.canvas.height]).toEqual([62, 50]);
    expect(back.calls).toEqual(["ellipse 31,25,30,24", "ellipse 31,25,15,12", "fill #ff000020 evenodd", "ellipse 31,25,15,12", "fill #ff000040 evenodd"]);
    const front = made.find((c) => c.calls.some((call) => call.startsWith("rect")))!;
    expect(front.calls).toHaveLength(2);
    // Margin 3 σ: the canvas starts at -1 dot (-6 device dots) and is 60 wide; the shape is drawn 1060 to the left.
    expect(front.canvas.width).toBe(60);
    expect(front.calls).toEqual(Array(2).fill("rect #000 -1042,18,24,12 shadow #ffb347 12 +1060"));
  });

  it("stands still and steady under reduced motion", () => {
    reduce();
    expect(draw(true, 1250)[1]).toBe("image lamp 0,0,10,8,100,50,30,24 alpha 1");
    expect(animationFrame(lamp, 1250)).toBeNull();
    expect(glowPulse(0)).toBe(1);
    expect(glowPulse(1600)).toBe(1);
  });

  it("breathes between 0.7 and 1 every 3.2 s", () => {
    expect(glowPulse(0)).toBeCloseTo(0.7, 12);
    expect(glowPulse(1600)).toBeCloseTo(1, 12);
    expect(glowPulse(3200)).toBeCloseTo(0.7, 12);
    expect(animationFrame(lamp, undefined)).toBeNull();
    expect(animationFrame(lamp, -250)).toBe(5);
    expect(animationFrame({frames: {...lamp.frames!, img: "no-sheet"}}, 1250)).toBeNull();
  });

  it("draws a row without an unlit picture as it is, never glowing", () => {
    const ctx = new Recorder({width: 0, height: 0, name: "room"});
    drawObject(ctx as unknown as CanvasRenderingContext2D, {...lamp, imgOff: undefined, frames: undefined}, 0, 0, 1, () => false);
    expect(ctx.calls).toEqual(["image lamp 0,0,10,8,0,0,10,8 alpha 1"]);
  });
});

describe("drawingOrder", () => {
  it("draws rugs, then wall items, then floor objects, each layer from the top down, skipping unknown ids", () => {
    const item = (id: string, layer: CatalogueItem["layer"], sh: number): [string, CatalogueItem] => [id, {...lamp, id, layer, sh, sw: 16, d: layer === "floor" ? 1 : 0, imgOff: undefined}];
    const rows = new Map([item("chair", "floor", 16), item("tall", "floor", 48), item("poster", "wall", 32), item("rug", "rug", 32)]);
    const layout = [
      {id: "chair", x: 1, y: 8},
      {id: "poster", x: 2, y: 1},
      {id: "tall", x: 3, y: 6},
      {id: "ghost", x: 4, y: 5},
      {id: "rug", x: 5, y: 7},
      {id: "poster", x: 6, y: 0},
    ];
    expect(drawingOrder(layout, rows).map((o) => `${o.row.id}@${o.x},${o.y}`)).toEqual(["rug@5,7", "poster@6,0", "poster@2,1", "tall@3,4", "chair@1,8"]);
  });
});

describe("effects", () => {
  it("loops every 8 s and stands still under reduced motion", () => {
    expect(effectTime(9500, false)).toBe(1.5);
    expect(effectTime(-500, false)).toBe(7.5);
    expect(effectTime(9500, true)).toBe(0);
    expect(snowDots(effectTime(123456, true))).toEqual(snowDots(0));
    expect(snowDots(2)).toEqual(snowDots(effectTime(10000, false)));
    expect(snowDots(2)).not.toEqual(snowDots(0));
  });

  it("starts flake 0, the big one, centred on (17, 4)", () => {
    const first = snowDots(0).slice(0, FLAKE.length);
    const xs = first.map((d) => d.x);
    const ys = first.map((d) => d.y);
    expect([(Math.min(...xs) + Math.max(...xs)) / 2, (Math.min(...ys) + Math.max(...ys)) / 2]).toEqual([17, 4]);
    expect(first.every((d) => d.colour === "#c7dfea")).toBe(true);
  });

  it.each([0, 0.5, 2, 4, 6, 7.9])("keeps every dot in the room at %f s", (t) => {
    const dots = snowDots(t);
    expect(dots.every((d) => d.x >= 0 && d.x < ROOM_W && d.y >= 0 && d.y < ROOM_H)).toBe(true);
    expect(dots.length).toBeGreaterThan(27);
    expect(presents(t)).toHaveLength(15);
  });

  it("sways the presents left, upright and right", () => {
    const frames = new Set([0, 1, 2, 3, 4, 5, 6, 7].flatMap((t) => presents(t).map((p) => p.frame)));
    expect([...frames].sort()).toEqual([0, 1, 2]);
    expect(presents(0)[0]).toEqual({x: 23 - 6, y: 31 - 14, frame: 1, kind: 0});
  });

  it("draws snow at the room's place and scale, and nothing for gifts without their sheet", () => {
    const ctx = new Recorder({width: 0, height: 0, name: "room"});
    const c = ctx as unknown as CanvasRenderingContext2D;
    expect(drawEffect(c, "snow-fall", 0, {x: 10, y: 20, scale: 3, reducedMotion: true})).toBe(true);
    expect(ctx.calls[0]).toBe(`rect #c7dfea ${10 + snowDots(0)[0]!.x * 3},${20 + snowDots(0)[0]!.y * 3},3,3`);
    expect(drawEffect(c, "fireworks", 0, {x: 0, y: 0, scale: 1})).toBe(false);
    expect(drawEffect(c, "gift-fall", 0, {x: 0, y: 0, scale: 1})).toBe(false);
    expect(effectIcon("gift-fall")).toBe("");
    expect(effectIcon("fireworks")).toBe("");
  });

  it("makes the snow icon: a dark square, the flake in the middle, five dots", () => {
    const svg = decodeURIComponent(effectIcon("snow-fall").replace("data:image/svg+xml,", ""));
    expect(svg).toContain('shape-rendering="crispEdges"');
    expect(svg).toContain('<rect width="13" height="13" fill="#2b3a55"/>');
    expect(svg.match(/fill="#f8f7e9"/g)).toHaveLength(FLAKE.length);
    expect(svg).toContain('<rect x="6" y="6" width="1" height="1" fill="#f8f7e9"/>');
    expect(svg.match(/fill="#c7dfea"/g)).toHaveLength(5);
    expect(effectIcon("snow-fall")).toBe(effectIcon("snow-fall"));
  });

  it("cuts presents to the room and draws them from their sheet", () => {
    setSprite("effect-gift-fall", picture("gifts"));
    const ctx = new Recorder({width: 0, height: 0, name: "room"});
    expect(drawEffect(ctx as unknown as CanvasRenderingContext2D, "gift-fall", 0, {x: 0, y: 0, scale: 2, reducedMotion: true})).toBe(true);
    for (const call of ctx.calls) {
      const [sx, sy, sw, sh, dx, dy, dw, dh] = call.split(" ")[2]!.split(",").map(Number) as [number, number, number, number, number, number, number, number];
      expect(sx >= 0 && sy >= 0 && sx + sw <= 39 && sy + sh <= 39).toBe(true);
      expect(dx >= 0 && dy >= 0 && dx + dw <= 512 && dy + dh <= 320).toBe(true);
    }
    // The last row starts low: (25, 163) shows only its top 11 rows.
    expect(ctx.calls).toHaveLength(15);
    expect(ctx.calls.some((call) => call.includes(",13,11,"))).toBe(true);
  });
});
