import {describe, expect, it} from "vitest";
import {computeLayout, deviceDots, smallFontSize, snapZoom} from "../../src/core/layout";
import {stepToward, type Walker} from "../../src/core/walk";

describe("the screen layout", () => {
  // [width, height, ratio, strip] → what the screens place by.
  it.each([
    [1100, 820, 2, 0, {zoom: 1, mapW: 768, mapH: 480, tile: 48, sidebar: 332, left: 0, right: 0, top: 170, bottom: 170, stripTop: 650, stripW: 768, stripH: 0}],
    [1400, 900, 1, 0, {zoom: 4 / 3, mapW: 1024, mapH: 640, tile: 64, sidebar: 376, left: 0, right: 0, top: 130, bottom: 130}],
    [2000, 900, 1, 0, {zoom: 5 / 3, mapW: 1280, mapH: 800, tile: 80, sidebar: 480, left: 120, right: 120, top: 50, bottom: 50}],
    // The width wins below the one-dot floor; 312.5 rounds up.
    [800, 600, 1, 0, {zoom: 500 / 768, mapW: 500, mapH: 313, tile: 31.25, sidebar: 300, left: 0, right: 0, top: 143, bottom: 144}],
    // A strip of 60 with 100 spare rows takes 30 of them.
    [1100, 640, 1, 60, {zoom: 1, mapW: 768, mapH: 480, top: 35, stripTop: 515, stripH: 90, stripW: 768, bottom: 35}],
  ])("fits %i × %i at ratio %i with a strip of %i", (width, height, ratio, strip, expected) => {
    const layout = computeLayout(width, height, ratio, strip);
    for (const [key, value] of Object.entries(expected)) {
      expect(layout[key as keyof typeof layout], key).toBeCloseTo(value, 9);
    }
  });

  it("snaps zooms to thirds of a device dot, never below one device dot", () => {
    expect([snapZoom(1.0417, 2), snapZoom(1.875, 1), snapZoom(0.651, 1), snapZoom(0.4, 2), snapZoom(2 / 3, 2)]).toEqual([1, 5 / 3, 1, 0.5, 2 / 3]);
    expect([deviceDots(0.2, 2), deviceDots(1.5, 3), smallFontSize(2, 2), smallFontSize(3, 2)]).toEqual([1, 5, 12, 18]);
  });
});

function walker(x: number, y: number, goal: {x: number; y: number; d: Walker["dir"]}): Walker {
  return {x, y, px: x, py: y, dir: "down", goal, from: null, stepMs: 0, moving: false, t0: 0};
}

describe("walking toward a goal", () => {
  it("goes across first, then down, quick steps until the last", () => {
    const w = walker(3, 5, {x: 5, y: 7, d: "left"});
    const steps: Array<[string, number, number, number]> = [];
    let now = 1000;
    while (w.x !== 5 || w.y !== 7) {
      stepToward(w, now);
      steps.push([w.dir, w.x, w.y, w.stepMs]);
      expect([w.moving, w.t0]).toEqual([true, now]);
      now += w.stepMs;
      w.moving = false;
    }
    expect(steps).toEqual([
      ["right", 4, 5, 102],
      ["right", 5, 5, 102],
      ["down", 5, 6, 102],
      ["down", 5, 7, 170],
    ]);
    expect(w.from).toEqual({x: 5, y: 6});
    stepToward(w, now);
    expect([w.dir, w.moving]).toEqual(["left", false]);
  });

  it("jumps to a goal 5 cells away, facing its direction, and walks one 4 away", () => {
    const far = walker(0, 4, {x: 3, y: 6, d: "up"});
    stepToward(far, 50);
    expect(far).toMatchObject({x: 3, y: 6, px: 3, py: 6, dir: "up", moving: false});
    const near = walker(0, 4, {x: 2, y: 2, d: "up"});
    stepToward(near, 50);
    expect(near).toMatchObject({x: 1, y: 4, px: 0, py: 4, dir: "right", moving: true, stepMs: 102});
  });
});
