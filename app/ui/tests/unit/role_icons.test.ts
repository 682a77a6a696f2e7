import {describe, expect, it} from "vitest";
import {
  generateNetworkIcons,
  generateRoleIcons,
  MIC_ICON_HEIGHT,
  MIC_ICON_ROWS,
  MIC_ICON_WIDTH,
  NETWORK_ICON_ROWS,
  paintRoleIcon,
  paintRows,
  ROLE_ICON_ROWS,
  ROLE_ICON_SIZE,
  ROLE_PALETTE,
  roleIconsModule,
} from "../../tools/role_icons/art";
import {decodeDataUri} from "../../tools/png";
import {INSTRUMENTS} from "../../src/look/look";

describe("role icons", () => {
  it("exist for no instrument, every instrument and an unknown one", () => {
    expect(Object.keys(ROLE_ICON_ROWS).sort()).toEqual(["audience", "unknown", ...INSTRUMENTS.map(([code]) => code)].sort());
  });

  it.each<[string, Readonly<Record<string, readonly string[]>>, () => Record<string, string>]>([
    ["role", ROLE_ICON_ROWS, generateRoleIcons],
    ["network", NETWORK_ICON_ROWS, generateNetworkIcons],
  ])("%s icons are 12 × 12 in the shared palette, and the PNG keeps every dot", (_, table, generate) => {
    const palette = new Set(Object.values(ROLE_PALETTE));
    const pngs = generate();
    for (const [key, rows] of Object.entries(table)) {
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

  it("exist for every network kind", () => {
    expect(Object.keys(NETWORK_ICON_ROWS).sort()).toEqual(["hotspot", "mobile", "wifi", "wired"]);
  });

  it("hold the microphone to 16 × 12 in one tint, clear of the mute cross's columns", () => {
    const painted = paintRows(MIC_ICON_ROWS, MIC_ICON_WIDTH, MIC_ICON_HEIGHT);
    expect([painted.width, painted.height]).toEqual([16, 12]);
    expect(new Set(MIC_ICON_ROWS.join("").replace(/\./g, ""))).toEqual(new Set(["w"]));
    expect(MIC_ICON_ROWS.map((row) => row.slice(11))).toEqual(Array(12).fill("....."));
  });

  it("build the same module every time, with the role icons, the network icons and the microphone", async () => {
    const text = roleIconsModule(generateRoleIcons(), generateNetworkIcons());
    expect(roleIconsModule(generateRoleIcons(), generateNetworkIcons())).toBe(text);
    const built = (await import(`data:text/javascript;base64,${Buffer.from(text).toString("base64")}`)) as {
      default: Record<string, string>;
      network: Record<string, string>;
      mic: string[];
    };
    expect(Object.keys(built.default)).toEqual(Object.keys(ROLE_ICON_ROWS));
    expect(Object.keys(built.network)).toEqual(Object.keys(NETWORK_ICON_ROWS));
    expect(built.mic).toEqual(MIC_ICON_ROWS);
  });
});
