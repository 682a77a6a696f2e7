// PNG for the build tools and the tests: the writer makes the smallest plain
// file of a raster that is the same every run (indexed when the picture has at
// most 256 colours, at the fewest bits a dot; filter 0; zlib level 9; no time
// or text chunks); the reader takes any non-interlaced 8-bit or indexed PNG,
// checking every chunk, so a test can read back what a tool wrote.
import {deflateSync, inflateSync} from "node:zlib";
import {Raster} from "../src/gfx/raster";

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, body: Uint8Array): Buffer {
  const out = Buffer.alloc(12 + body.length);
  out.writeUInt32BE(body.length, 0);
  out.write(type, 4, "latin1");
  out.set(body, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + body.length)), 8 + body.length);
  return out;
}

/** The raster as a PNG file. Fully transparent dots are all one colour. */
export function encodePng(raster: Raster): Buffer {
  const {width, height, data} = raster;
  if (width === 0 || height === 0) throw new Error("a PNG needs at least one dot");
  const key = (i: number): number => (data[i + 3] === 0 ? 0 : ((data[i]! << 24) | (data[i + 1]! << 16) | (data[i + 2]! << 8) | data[i + 3]!) >>> 0);
  // Palette: translucent colours first (tRNS then stops early), each group in order of first use.
  const seen = new Map<number, number>();
  for (let i = 0; i < data.length && seen.size <= 256; i += 4) if (!seen.has(key(i))) seen.set(key(i), seen.size);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  let rows: Buffer;
  const parts: Buffer[] = [];
  if (seen.size <= 256) {
    const all = [...seen.keys()];
    const order = [...all.filter((k) => (k & 0xff) !== 255), ...all.filter((k) => (k & 0xff) === 255)];
    const index = new Map(order.map((k, i) => [k, i]));
    const depth = order.length <= 2 ? 1 : order.length <= 4 ? 2 : order.length <= 16 ? 4 : 8;
    const stride = Math.ceil((width * depth) / 8);
    rows = Buffer.alloc((stride + 1) * height);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const v = index.get(key((y * width + x) * 4))!;
        const bit = x * depth;
        const at = y * (stride + 1) + 1 + (bit >> 3);
        rows[at] = rows[at]! | (v << (8 - depth - (bit & 7)));
      }
    }
    ihdr[8] = depth;
    ihdr[9] = 3;
    const plte = Buffer.alloc(order.length * 3);
    order.forEach((k, i) => {
      plte[i * 3] = k >>> 24;
      plte[i * 3 + 1] = (k >>> 16) & 0xff;
      plte[i * 3 + 2] = (k >>> 8) & 0xff;
    });
    parts.push(chunk("PLTE", plte));
    const translucent = order.filter((k) => (k & 0xff) !== 255).length;
    if (translucent > 0) parts.push(chunk("tRNS", Uint8Array.from(order.slice(0, translucent), (k) => k & 0xff)));
  } else {
    rows = Buffer.alloc((width * 4 + 1) * height);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        const o = y * (width * 4 + 1) + 1 + x * 4;
        if (data[i + 3] !== 0) rows.set(data.subarray(i, i + 4), o);
      }
    }
    ihdr[8] = 8;
    ihdr[9] = 6;
  }
  return Buffer.concat([
    SIGNATURE,
    chunk("IHDR", ihdr),
    ...parts,
    chunk("IDAT", deflateSync(rows, {level: 9, memLevel: 9})),
    chunk("IEND", new Uint8Array(0)),
  ]);
}

export function pngDataUri(raster: Raster): string {
  return `data:image/png;base64,${encodePng(raster).toString("base64")}`;
}

const CHANNELS: Record<number, number> = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4};

/** Reads a PNG into a raster; anything it cannot read throws, saying what. */
export function decodePng(file: Uint8Array): Raster {
  const bytes = Buffer.from(file.buffer, file.byteOffset, file.byteLength);
  if (bytes.length < 8 || !bytes.subarray(0, 8).equals(SIGNATURE)) throw new Error("not a PNG file");
  let pos = 8;
  let width = 0;
  let height = 0;
  let depth = 0;
  let type = -1;
  let palette: Buffer | null = null;
  let alpha: Buffer | null = null;
  const idat: Buffer[] = [];
  let ended = false;
  while (!ended) {
    if (pos + 12 > bytes.length) throw new Error("PNG ends inside a chunk");
    const len = bytes.readUInt32BE(pos);
    const name = bytes.toString("latin1", pos + 4, pos + 8);
    if (pos + 12 + len > bytes.length) throw new Error(`PNG chunk ${name} runs past the end`);
    const body = bytes.subarray(pos + 8, pos + 8 + len);
    if (crc32(bytes.subarray(pos + 4, pos + 8 + len)) !== bytes.readUInt32BE(pos + 8 + len)) throw new Error(`PNG chunk ${name} fails its CRC`);
    pos += 12 + len;
    if (name === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      depth = body[8]!;
      type = body[9]!;
      if (body[12] !== 0) throw new Error("interlaced PNG is not read here");
      if (!(type in CHANNELS) || (type === 3 ? ![1, 2, 4, 8].includes(depth) : depth !== 8 && !(type === 0 && [1, 2, 4].includes(depth)))) {
        throw new Error(`PNG colour type ${type} at ${depth} bits is not read here`);
      }
    } else if (name === "PLTE") palette = body;
    else if (name === "tRNS") alpha = body;
    else if (name === "IDAT") idat.push(body);
    else if (name === "IEND") ended = true;
  }
  if (type < 0) throw new Error("PNG without a header");
  if (type === 3 && !palette) throw new Error("indexed PNG without a palette");
  const channels = CHANNELS[type]!;
  const bits = channels * depth;
  const stride = Math.ceil((width * bits) / 8);
  const bpp = Math.max(1, bits >> 3);
  let raw: Buffer;
  try {
    raw = inflateSync(Buffer.concat(idat));
  } catch {
    throw new Error("PNG image data does not inflate");
  }
  if (raw.length < (stride + 1) * height) throw new Error("PNG image data is short");
  const out = new Raster(width, height);
  let prev = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]!;
    const line = Uint8Array.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? line[i - bpp]! : 0;
      const b = prev[i]!;
      const c = i >= bpp ? prev[i - bpp]! : 0;
      let add: number;
      if (filter === 0) add = 0;
      else if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else throw new Error(`PNG row ${y} has an unknown filter ${filter}`);
      line[i] = (line[i]! + add) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      const sample = (k: number): number => {
        if (depth === 8) return line[x * channels + k]!;
        const bit = x * depth;
        return (line[bit >> 3]! >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
      };
      let rgba: [number, number, number, number];
      if (type === 3) {
        const v = sample(0);
        if (v * 3 + 2 >= palette!.length) throw new Error(`PNG dot (${x}, ${y}) names colour ${v} past the palette`);
        rgba = [palette![v * 3]!, palette![v * 3 + 1]!, palette![v * 3 + 2]!, alpha && v < alpha.length ? alpha[v]! : 255];
      } else if (type === 0) {
        const g = depth === 8 ? sample(0) : Math.round((sample(0) * 255) / ((1 << depth) - 1));
        rgba = [g, g, g, 255];
      } else if (type === 4) rgba = [sample(0), sample(0), sample(0), sample(1)];
      else if (type === 2) rgba = [sample(0), sample(1), sample(2), 255];
      else rgba = [sample(0), sample(1), sample(2), sample(3)];
      out.put(x, y, rgba);
    }
    prev = line;
  }
  return out;
}

export function decodeDataUri(uri: string): Raster {
  const prefix = "data:image/png;base64,";
  if (!uri.startsWith(prefix)) throw new Error("not a PNG data URI");
  return decodePng(Buffer.from(uri.slice(prefix.length), "base64"));
}
