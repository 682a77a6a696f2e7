import {describe, expect, it} from "vitest";
import type {Raster} from "../../src/gfx/raster";
import {hasSprite, sprite, type Drawable} from "../../src/gfx/sprites";
import {
  BACKING_COLOURS,
  BACKING_LAMP,
  backingRaster,
  buildBaseSprites,
  DESK_LAMP,
  DESK_LAMPS,
  deskFrame,
  deskRaster,
  METRONOME_PIVOT,
  METRONOME_ROD,
  METRONOME_WEIGHT,
  metronomeRaster,
  MIXER_CAP,
  MIXER_LAMPS,
  MIXER_SLOT,
  mixerRaster,
  paintMixer,
  WAVE_HEIGHTS,
  WAVE_X,
  WAVE_ROW,
  type MixerRow,
} from "../../src/gfx/state_sprites";

const keep = (r: Raster): Drawable => r as unknown as Drawable;

/** x of the dots of a colour in one row. */
function inRow(r: Raster, y: number, colour: string): number[] {
  return [...Array(r.width).keys()].filter((x) => r.hexAt(x, y) === colour);
}

describe("metronome frames", () => {
  it("lean the rod and the weight by the frame's offset, the far dot 5 either side of upright", () => {
    const top = METRONOME_PIVOT.y - 10;
    const far = [0, 2, 4].map((n) => inRow(metronomeRaster(n), top, METRONOME_ROD));
    expect(far).toEqual([[METRONOME_PIVOT.x - 5], [METRONOME_PIVOT.x], [METRONOME_PIVOT.x + 5]]);
    // The rod's foot stays on the pivot; the weight rides at dot 6.
    for (let n = 0; n <= 4; n++) {
      const r = metronomeRaster(n);
      expect(inRow(r, METRONOME_PIVOT.y, METRONOME_ROD)).toEqual([METRONOME_PIVOT.x]);
      const weight = inRow(r, METRONOME_PIVOT.y - 6, METRONOME_WEIGHT);
      expect(weight[1]).toBe(METRONOME_PIVOT.x + Math.round(((n - 2) * 6) / 4));
    }
    expect([metronomeRaster(0).width, metronomeRaster(0).height]).toEqual([16, 32]);
  });
});

describe("desk", () => {
  it("shows the four lamp colours", () => {
    expect([0, 1, 2, 3].map((n) => deskRaster(n).hexAt(DESK_LAMP.x, DESK_LAMP.y))).toEqual(["#15161b", "#4ade80", "#facc15", "#e0483e"]);
    expect(DESK_LAMPS).toHaveLength(4);
  });

  it.each([
    [undefined, 0],
    [null, 0],
    [Number.NaN, 0],
    [-100, 0],
    [-50.01, 0],
    [-50, 1],
    [-12.01, 1],
    [-12, 2],
    [-3.01, 2],
    [-3, 3],
    [6, 3],
  ])("frame for %s dB is %i", (db, frame) => {
    expect(deskFrame(db)).toBe(frame);
  });
});

describe("mixer", () => {
  const levels: [number, boolean][] = [
    [-60, false],
    [-30, false],
    [0, false],
    [24, false],
    [12, true],
  ];
  const rows = (n: number): MixerRow[] =>
    Array.from({length: n}, (_, i) => ({key: `m${i}`, db: levels[i % 5]![0], mute: levels[i % 5]![1], solo: false}));
  const capRow = (r: Raster, x: number): number => [10, 11, 12, 13, 14, 15].find((y) => r.hexAt(x, y) === MIXER_CAP)!;

  it.each([
    [1, 16, 6, 3],
    [3, 10, 6, 3],
    [10, 7, 2, 1],
  ])("%i rows: strips from x %i, %i apart, lamps %i wide", (n, first, step, lamp) => {
    const r = mixerRaster(rows(n));
    const xs = Array.from({length: n}, (_, c) => first + c * step);
    for (const x of xs) {
      expect([10, 11, 12, 13, 14, 15].every((y) => [MIXER_SLOT, MIXER_CAP].includes(r.hexAt(x, y)))).toBe(true);
    }
    const lit = inRow(r, 8, MIXER_LAMPS.on).length + inRow(r, 8, MIXER_LAMPS.mute).length;
    expect(lit).toBe(n * lamp);
    expect(xs.map((x) => capRow(r, x))).toEqual([14, 14, 12, 10, 14, 14, 14, 12, 10, 14].slice(0, n));
  });

  it("lights a soloed strip amber and a muted one red", () => {
    const r = mixerRaster([
      {key: "a", db: 0, mute: true, solo: false},
      {key: "b", db: 0, mute: false, solo: true},
      {key: "c", db: 0, mute: false, solo: false},
    ]);
    expect([10, 16, 22].map((x) => r.hexAt(x, 8))).toEqual([MIXER_LAMPS.mute, MIXER_LAMPS.solo, MIXER_LAMPS.on]);
  });

  it("draws a dark bar and no strips without channels", () => {
    const r = mixerRaster([]);
    expect(inRow(r, 8, MIXER_LAMPS.on)).toEqual([]);
    expect(inRow(r, 12, MIXER_SLOT).length).toBeGreaterThanOrEqual(16);
    paintMixer(rows(3), keep);
    expect((sprite("mixer") as unknown as Raster).hexAt(10, 8)).toBe(MIXER_LAMPS.on);
  });
});

describe("backing-track machine", () => {
  const wave = (r: Raster): string[] => WAVE_HEIGHTS.map((_, i) => r.hexAt(WAVE_X + i, WAVE_ROW));

  it("without a file: the dull waveform and the grey lamp", () => {
    const r = backingRaster({file: false, playing: false, head: null});
    expect(new Set(wave(r))).toEqual(new Set([BACKING_COLOURS.empty]));
    expect(r.hexAt(BACKING_LAMP.x, BACKING_LAMP.y)).toBe(BACKING_COLOURS.idle);
    // Heights 3, 5, 4 … centred on row 10.
    expect([...Array(32).keys()].filter((y) => r.hexAt(WAVE_X + 9, y) === BACKING_COLOURS.empty)).toEqual([6, 7, 8, 9, 10, 11, 12, 13]);
  });

  it("loaded: the blue waveform and the yellow lamp", () => {
    const r = backingRaster({file: true, playing: false, head: null});
    expect(new Set(wave(r))).toEqual(new Set([BACKING_COLOURS.wave]));
    expect(r.hexAt(BACKING_LAMP.x, BACKING_LAMP.y)).toBe(BACKING_COLOURS.loaded);
  });

  it("playing with the head at column 12: green up to it, the head's light column, the rest blue", () => {
    const r = backingRaster({file: true, playing: true, head: 12});
    expect(wave(r)).toEqual([...Array(12).fill(BACKING_COLOURS.played), BACKING_COLOURS.head, ...Array(4).fill(BACKING_COLOURS.wave)]);
    expect([...Array(32).keys()].filter((y) => r.hexAt(WAVE_X + 12, y) === BACKING_COLOURS.head)).toEqual([6, 7, 8, 9, 10, 11, 12, 13, 14]);
    expect(r.hexAt(BACKING_LAMP.x, BACKING_LAMP.y)).toBe(BACKING_COLOURS.playing);
  });
});

describe("base sprites", () => {
  it("are all registered at their sizes", () => {
    buildBaseSprites(keep);
    const sizes = {
      "metronome-0": [16, 32],
      "metronome-4": [16, 32],
      "desk-0": [32, 32],
      "desk-3": [32, 32],
      "wardrobe-big": [48, 48],
      mixer: [32, 32],
      "pgm-idle": [32, 32],
    };
    for (const [key, size] of Object.entries(sizes)) {
      expect(hasSprite(key)).toBe(true);
      const r = sprite(key) as unknown as Raster;
      expect([r.width, r.height]).toEqual(size);
    }
    expect(inRow(sprite("mixer") as unknown as Raster, 8, MIXER_LAMPS.on)).toEqual([]);
  });
});
