import {describe, expect, it} from "vitest";
import {paintRoleIcon, ROLE_ICON_ROWS, ROLE_ICON_SIZE, ROLE_PALETTE, generateRoleIcons} from "../../tools/role_icons/art";
import {decodeDataUri} from "../../tools/png";
import {INSTRUMENTS} from "../../src/look/look";

describe("role icons", () => {
  it("exist for no instrument, every instrument and an unknown one", () => {
    expect(Object.keys(ROLE_ICON_ROWS).sort()).toEqual(["audience", "unknown", ...INSTRUMENTS.map(([code]) => code)].sort());
  });

  it("are 12 × 12 in the shared palette, and the PNG keeps every dot", () => {
    const palette = new Set(Object.values(ROLE_PALETTE));
    const pngs = generateRoleIcons();
    for (const [key, rows] of Object.entries(ROLE_ICON_ROWS)) {
      const painted = paintRoleIcon(rows);
      const decoded = decodeDataUri(pngs[key]!);
      expect([decoded.width, decoded.height], key).toEqual([ROLE_ICON_SIZE, ROLE_ICON_SIZE]);
      expect(Array.from(decoded.data), key).toEqual(Array.from(painted.data));
      let inked = 0;
      for (let y = 0; y < ROLE_ICON_SIZE; y++) {
        for (let x = 0; x < ROLE_ICON_SIZE; x++) {
          const dot = decoded.hexAt(x, y);
          if (dot === "") continue;
          inked++;
          expect(palette.has(dot), `${key} (${x}, ${y}) ${dot}`).toBe(true);
        }
      }
      expect(inked, key).toBeGreaterThan(12);
    }
  });

  it("refuse a row of the wrong width or a letter outside the palette", () => {
    const rows = [...ROLE_ICON_ROWS.audience!];
    expect(() => paintRoleIcon(rows.slice(1))).toThrow(/12 rows/);
    expect(() => paintRoleIcon([...rows.slice(0, 11), "x..........."])).toThrow(/"x"/);
    expect(() => paintRoleIcon([...rows.slice(0, 11), "..."])).toThrow(/3 dots wide/);
  });
});
