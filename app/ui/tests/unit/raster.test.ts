import {deflateSync} from "node:zlib";
import {describe, expect, it} from "vitest";
import {parseColour, Raster} from "../../src/gfx/raster";
import {decodePng, encodePng} from "../../tools/png";

describe("raster", () => {
  it.each([
    ["#f80", [255, 136, 0, 255]],
    ["#4ade80", [74, 222, 128, 255]],
    ["#ffffff13", [255, 255, 255, 19]],
    ["rgb(12,0,255)", [12, 0, 255, 255]],
  ])("reads %s", (colour, rgba) => {
    expect(parseColour(colour)).toEqual(rgba);
  });

  it.each(["red", "#12345", "rgb(1, 2, 3)", "rgb(256,0,0)", ""])("refuses %j, naming it", (colour) => {
    expect(() => parseColour(colour)).toThrow(`"${colour}"`);
  });

  it("composites source-over in straight alpha", () => {
    const r = new Raster(3, 1);
    r.dot(0, 0, "#0000ff").dot(0, 0, "#ff000080");
    r.dot(1, 0, "#ff000080");
    r.dot(2, 0, "#ff000080").dot(2, 0, "#ff000080");
    expect(r.at(0, 0)).toEqual([128, 0, 127, 255]);
    // Over nothing the colour stays whole and only the alpha is partial.
    expect(r.at(1, 0)).toEqual([255, 0, 0, 128]);
    expect(r.at(2, 0)).toEqual([255, 0, 0, 192]);
  });

  it("draws integer lines with a square brush, each stamp composited in turn", () => {
    const r = new Raster(8, 8);
    r.line(1, 1, 6, 1, "#000000");
    expect([...Array(8).keys()].map((x) => r.at(x, 1)[3])).toEqual([0, 255, 255, 255, 255, 255, 255, 0]);
    const diag = new Raster(8, 8).line(0, 0, 7, 3, "#000");
    // Bresenham: one dot a column, stepping rows evenly.
    expect([...Array(8).keys()].map((x) => [0, 1, 2, 3].find((y) => diag.at(x, y)[3] === 255))).toEqual([0, 0, 1, 1, 2, 2, 3, 3]);
    // A translucent 2-dot brush: where consecutive stamps overlap, the alpha builds up.
    const wide = new Raster(8, 8).line(2, 4, 5, 4, "#00000080", 2);
    expect(wide.at(1, 3)[3]).toBe(128);
    expect(wide.at(2, 3)[3]).toBe(192);
    expect(wide.at(5, 4)[3]).toBe(128);
    expect(wide.at(6, 4)[3]).toBe(0);
  });

  it("copies with whole-number scaling and mirroring, clipped to the target", () => {
    const src = new Raster(2, 1).dot(0, 0, "#ff0000").dot(1, 0, "#0000ff");
    const out = new Raster(5, 2);
    src.copyTo(out, 1, 0, {scale: 2, mirror: true});
    expect([0, 1, 2, 3, 4].map((x) => out.hexAt(x, 1))).toEqual(["", "#0000ff", "#0000ff", "#ff0000", "#ff0000"]);
    const clip = new Raster(2, 2);
    src.copyTo(clip, -1, 1);
    expect([clip.hexAt(0, 1), clip.hexAt(1, 1), clip.hexAt(0, 0)]).toEqual(["#0000ff", "", ""]);
    expect(() => src.copyTo(out, 0, 0, {scale: 1.5})).toThrow("whole scales");
  });
});

function chunks(png: Buffer): string[] {
  const names: string[] = [];
  for (let pos = 8; pos < png.length; pos += 12 + png.readUInt32BE(pos)) names.push(png.toString("latin1", pos + 4, pos + 8));
  return names;
}

function noise(w: number, h: number, colours: number, alpha = 255): Raster {
  const r = new Raster(w, h);
  for (let i = 0; i < w * h; i++) {
    const c = (i * 7919) % colours;
    if (c === 0) continue;
    r.put(i % w, Math.floor(i / w), [c & 0xff, (c * 3) & 0xff, c >> 8, c % 5 === 0 ? alpha : 255]);
  }
  return r;
}

describe("PNG", () => {
  it.each([
    ["2 colours, 1 bit", noise(13, 5, 2), 1, 3],
    ["4 colours, 2 bits", noise(9, 4, 4), 2, 3],
    ["16 colours with translucent ones, 4 bits", noise(17, 9, 16, 90), 4, 3],
    ["256 colours, 8 bits", noise(40, 40, 256, 200), 8, 3],
    ["over 256 colours as RGBA", noise(40, 40, 900, 60), 8, 6],
  ])("%s: the reader returns the raster", (_, raster, depth, type) => {
    const png = encodePng(raster);
    expect([png[24], png[25]]).toEqual([depth, type]);
    expect(chunks(png).filter((c) => !["IHDR", "PLTE", "tRNS", "IDAT", "IEND"].includes(c))).toEqual([]);
    const back = decodePng(png);
    expect([back.width, back.height]).toEqual([raster.width, raster.height]);
    expect(Buffer.from(back.data).equals(Buffer.from(raster.data))).toBe(true);
    expect(encodePng(raster).equals(png)).toBe(true);
  });

  it("reads the filters other writers use", () => {
    // One RGBA row per filter type 0–4, each row the same three dots.
    const dots = [10, 20, 30, 255, 40, 50, 60, 128, 70, 80, 90, 0];
    const rows: number[] = [];
    let prev = new Array(12).fill(0);
    for (let f = 0; f < 5; f++) {
      const line = dots.map((v, i) => {
        const a = i >= 4 ? dots[i - 4]! : 0;
        const b = prev[i]!;
        const c = i >= 4 ? prev[i - 4]! : 0;
        const p = a + b - c;
        const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
        return (v - [0, a, b, (a + b) >> 1, paeth][f]! + 256) & 0xff;
      });
      rows.push(f, ...line);
      prev = dots;
    }
    const png = encodePng(new Raster(3, 5));
    const ihdr = Buffer.from(png.subarray(8, 33));
    ihdr[16] = 8;
    ihdr[17] = 6;
    const crcOf = (b: Buffer) => decodeCrc(b);
    ihdr.writeUInt32BE(crcOf(ihdr.subarray(4, 21)), 21);
    const idatBody = deflateSync(Buffer.from(rows));
    const idat = Buffer.alloc(12 + idatBody.length);
    idat.writeUInt32BE(idatBody.length, 0);
    idat.write("IDAT", 4, "latin1");
    idatBody.copy(idat, 8);
    idat.writeUInt32BE(crcOf(idat.subarray(4, 8 + idatBody.length)), 8 + idatBody.length);
    const file = Buffer.concat([png.subarray(0, 8), ihdr, idat, png.subarray(png.length - 12)]);
    const r = decodePng(file);
    for (let y = 0; y < 5; y++) expect([r.hexAt(0, y), r.hexAt(1, y), r.hexAt(2, y)]).toEqual(["#0a141e", "#28323c80", ""]);
  });

  it.each([
    ["not a PNG file", (b: Buffer) => Buffer.from("GIF89a" + b.toString("latin1").slice(6), "latin1")],
    ["fails its CRC", (b: Buffer) => Buffer.concat([b.subarray(0, 20), Buffer.from([b[20]! ^ 1]), b.subarray(21)])],
    ["runs past the end", (b: Buffer) => b.subarray(0, 30)],
    ["ends inside a chunk", (b: Buffer) => b.subarray(0, b.length - 12)],
  ])("a damaged file says it %s", (message, damage) => {
    expect(() => decodePng(damage(encodePng(noise(4, 4, 3))))).toThrow(message);
  });
});

function decodeCrc(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}
