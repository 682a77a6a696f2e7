import {describe, expect, it} from "vitest";
import {decodeDataUri} from "../../tools/png";
import {instrumentArt} from "../../tools/instruments/module";
import {INSTRUMENT_SIZES, PAINTERS, PALETTE} from "../../tools/instruments/paint";

const COLOURS = new Set<string>(Object.values(PALETTE).flatMap((v) => (typeof v === "string" ? [v] : [...v])));

describe("the instrument pictures", () => {
  it.each(Object.keys(INSTRUMENT_SIZES))("%s is drawn at its size in the shared palette, every dot clear or opaque", (key) => {
    const r = PAINTERS[key]!();
    expect([r.width, r.height]).toEqual(INSTRUMENT_SIZES[key]);
    const used = new Set<string>();
    let inked = 0;
    for (let y = 0; y < r.height; y++) {
      for (let x = 0; x < r.width; x++) {
        const a = r.at(x, y)[3];
        expect([0, 255]).toContain(a);
        if (a === 0) continue;
        inked++;
        used.add(r.hexAt(x, y));
      }
    }
    expect([...used].filter((c) => !COLOURS.has(c))).toEqual([]);
    // A picture, not a blank or a filled rectangle.
    expect(inked).toBeGreaterThan(r.width * r.height * 0.25);
    expect(inked).toBeLessThan(r.width * r.height);
  });

  it("ships PNGs that decode to the painted dots", () => {
    const art = instrumentArt();
    expect(Object.keys(art).sort()).toEqual(Object.keys(INSTRUMENT_SIZES).sort());
    for (const [key, uri] of Object.entries(art)) expect(decodeDataUri(uri).data, key).toEqual(PAINTERS[key]!().data);
  });
});
