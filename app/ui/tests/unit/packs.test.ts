import {readFileSync} from "node:fs";
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {validateCharacterManifest, type CharacterManifest} from "../../src/packs/manifest";
import {
  PackRegistry,
  builtInPacks,
  directoryIdForPack,
  figuresThatFit,
  frameRect,
  packIdFromDirectoryId,
  type PackEnv,
  type PackImage,
  type ScratchContext,
} from "../../src/packs/packs";

const FOLDER = join(__dirname, "../../assets/characters");
const read = (path: string): unknown => JSON.parse(readFileSync(join(FOLDER, path), "utf8"));
const schema = read("manifest.schema.json");
const manifest = (id: string): CharacterManifest => read(`${id}/manifest.json`) as CharacterManifest;
const beanie = (): CharacterManifest => structuredClone(manifest("beanie-bassist"));

describe("validateCharacterManifest against the shipped schema", () => {
  it.each(builtInPacks)("finds nothing wrong with the shipped %s", (id) => {
    expect(validateCharacterManifest(manifest(id), schema)).toEqual([]);
  });

  const cases: Array<[string, (m: Record<string, any>) => void, string[]]> = [
    ["another version", (m) => void (m.version = 2), ["manifest.version:要是 1"]],
    ["a frame one past the columns", (m) => void (m.actions.play.frames = [7, 11]), ["actions.play.frames:引用了不存在的影格"]],
    [
      "no down direction",
      (m) => Object.assign(m, {directions: ["left"], anchors: [[48, 82]], bodyHeights: [62], avatar: {...m.avatar, direction: "left"}}),
      ["directions:必須有 down"],
    ],
    ["a crop 40 × 41", (m) => void (m.avatar.crop = [0, 0, 40, 41]), ["avatar.crop:要是正方形"]],
    ["a crop 0 × 0", (m) => void (m.avatar.crop = [0, 0, 0, 0]), ["avatar.crop:要是正方形"]],
    ["a crop past the cell", (m) => void (m.avatar.crop = [60, 60, 40, 40]), ["avatar.crop:要完全在格內"]],
    ["an unknown key", (m) => void (m.foo = 1), ["manifest.foo:不認得的欄位"]],
    [
      "an action name with a capital",
      (m) => void (m.actions.Play = {label: "演奏", frames: [7], frameMs: 160}),
      ["manifest.actions.Play:名稱格式不對"],
    ],
    ["fractional columns", (m) => void (m.columns = 10.5), ["manifest.columns:要是 integer"]],
    ["an anchor outside the cell", (m) => void (m.anchors[2] = [96, 82]), ["anchors[2]:腳底基準點要在格內"]],
    ["a role naming no action", (m) => void (m.roles.play = "strum"), ["roles.play:沒有叫 strum 的動作"]],
    ["too few body heights", (m) => void (m.bodyHeights = [62, 62, 62]), ["anchors、bodyHeights:長度要等於 directions"]],
    [
      "schema errors beside a broken cross-field rule",
      (m) => {
        m.name = "";
        m.directions = ["left", "left"];
        m.actions.play.frameMs = 10;
        m.avatar.crop = [0, 0, 40, 41];
      },
      ["manifest.name:太短", "manifest.directions:項目不能重複", "manifest.actions.play.frameMs:不能小於 20"],
    ],
    [
      "wrong kinds and a missing key",
      (m) => {
        delete m.image;
        m.cell = [96, "96"];
        m.directions = ["down", "west"];
        m.gameBodyHeight = 0;
      },
      [
        "manifest.image:缺少",
        "manifest.cell[1]:要是 integer",
        "manifest.directions[1]:要是 down、left、up、right 其中一個",
        "manifest.gameBodyHeight:要大於 0",
      ],
    ],
  ];
  it.each(cases)("%s", (_name, change, problems) => {
    const m = beanie() as unknown as Record<string, any>;
    change(m);
    expect(validateCharacterManifest(m, schema)).toEqual(problems);
  });
});

// Sheets and canvases as dot grids: an image is its RGBA dots, drawing is
// nearest-neighbour, so the figure's measurement sees exact boxes.
class Dots implements PackImage {
  readonly data: Uint8ClampedArray;
  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    this.data = new Uint8ClampedArray(width * height * 4);
  }
  fill(x: number, y: number, w: number, h: number): this {
    for (let yy = y; yy < y + h; yy++) for (let xx = x; xx < x + w; xx++) this.data[(yy * this.width + xx) * 4 + 3] = 255;
    return this;
  }
}

function dotContext(target: Dots): ScratchContext<Dots> {
  return {
    imageSmoothingEnabled: false,
    drawImage(image, sx, sy, sw, sh, dx, dy, dw, dh) {
      for (let y = Math.max(0, Math.round(dy)); y < Math.min(target.height, Math.round(dy + dh)); y++) {
        for (let x = Math.max(0, Math.round(dx)); x < Math.min(target.width, Math.round(dx + dw)); x++) {
          const u = Math.floor(sx + ((x - dx + 0.5) * sw) / dw);
          const v = Math.floor(sy + ((y - dy + 0.5) * sh) / dh);
          if (u < sx || v < sy || u >= sx + sw || v >= sy + sh) continue;
          const from = (v * image.width + u) * 4;
          if (image.data[from + 3] === 0) continue;
          target.data.set(image.data.subarray(from, from + 4), (y * target.width + x) * 4);
        }
      }
    },
    getImageData: (x, y, w, h) => {
      if (x !== 0 || y !== 0 || w !== target.width || h !== target.height) throw new Error("read the whole scratch");
      return {data: target.data};
    },
  };
}

interface Stub {
  env: PackEnv<Dots, Dots>;
  requests: string[];
}

/** Fetches answered from the shipped files, with failures and swaps by url. */
function stub(opts: {fail?: string[]; json?: Record<string, unknown>; sheet?: Record<string, [number, number]>} = {}): Stub {
  const requests: string[] = [];
  const env: PackEnv<Dots, Dots> = {
    fetchJson: async (url) => {
      requests.push(url);
      if (opts.fail?.includes(url)) throw new Error("404");
      if (opts.json && url in opts.json) return structuredClone(opts.json[url]);
      return read(url.replace("assets/characters/", ""));
    },
    loadImage: async (url) => {
      requests.push(url);
      if (opts.fail?.includes(url)) throw new Error("broken");
      const id = url.split("/")[2]!;
      const m = manifest(id);
      const [w, h] = opts.sheet?.[id] ?? [m.cell[0] * m.columns, m.cell[1] * m.directions.length];
      return new Dots(w, h);
    },
    surface: (w, h) => new Dots(w, h),
    context: (s) => dotContext(s),
  };
  return {env, requests};
}

describe("the pack registry and loader", () => {
  it("loads the four packs and answers their names, heights and signatures", async () => {
    let changes = 0;
    const packs = new PackRegistry(stub().env, () => void (changes += 1));
    expect(packs.packName("shadow")).toBe("載入中…");
    expect(packs.packSignature("shadow")).toBe("shadow:loading");
    for (const id of builtInPacks) expect((await packs.settled(id)).state).toBe("ready");
    expect([packs.version, changes]).toEqual([4, 4]);
    expect(builtInPacks.map((id) => packs.packName(id))).toEqual(["黑影持刀", "高帽吉他手", "藍調吉他手", "毛帽貝斯手"]);
    expect(packs.packBodyHeight("beanie-bassist")).toBe(35);
    expect([packs.packSignature("shadow"), packs.packSignature(""), packs.readyPack("")]).toEqual(["shadow:ready", "", null]);
  });

  const A = "assets/characters/";
  const failures: Array<[string, Parameters<typeof stub>[0], string]> = [
    ["the manifest fetch fails", {fail: [`${A}beanie-bassist/manifest.json`]}, "角色描述載入失敗"],
    ["the manifest is another version", {json: {[`${A}beanie-bassist/manifest.json`]: {...beanie(), version: 2}}}, "manifest.version:要是 1"],
    ["the manifest names another id", {json: {[`${A}beanie-bassist/manifest.json`]: {...beanie(), id: "beanie"}}}, "manifest 的 id 跟資料夾不同"],
    ["the sheet does not load", {fail: [`${A}beanie-bassist/sprites.png`]}, "角色圖片載入失敗"],
    ["the sheet is 1056 × 380", {sheet: {"beanie-bassist": [1056, 380]}}, "角色圖集尺寸不符"],
  ];
  it.each(failures)("marks the pack missing when %s, once", async (_name, opts, text) => {
    const packs = new PackRegistry(stub(opts).env);
    const entry = await packs.settled("beanie-bassist");
    expect([entry.state, entry.error, packs.version]).toEqual(["missing", text, 1]);
    expect([packs.packName("beanie-bassist"), packs.packBodyHeight("beanie-bassist"), packs.packFigure("beanie-bassist", "down", "stand")]).toEqual([
      "beanie-bassist",
      null,
      null,
    ]);
    expect(packs.getPack("beanie-bassist")).toBe(entry);
  });

  it("fails every pack when the schema does not load, and never asks for it again", async () => {
    const {env, requests} = stub({fail: [`${A}manifest.schema.json`]});
    const packs = new PackRegistry(env);
    for (const id of builtInPacks) expect((await packs.settled(id)).error).toBe("角色包格式檔載入失敗");
    expect(requests.filter((r) => r.endsWith("schema.json"))).toHaveLength(1);
    expect(requests.some((r) => r.endsWith(".png"))).toBe(false);
    expect(packs.version).toBe(4);
  });

  it("makes no request for an id outside the built-in list and stores nothing for it", async () => {
    const {env, requests} = stub();
    const packs = new PackRegistry(env);
    const entry = packs.getPack("u-mine");
    expect(entry.state).toBe("missing");
    expect(packs.readyPack("u-mine")).toBeNull();
    expect(packs.packName("u-mine")).toBe("u-mine");
    await Promise.resolve();
    expect([requests, packs.version]).toEqual([[], 0]);
  });

  it("maps directory ids and pack ids both ways", () => {
    expect([packIdFromDirectoryId("character.shadow"), packIdFromDirectoryId("shadow"), packIdFromDirectoryId(7)]).toEqual(["shadow", "", ""]);
    expect([directoryIdForPack("shadow"), directoryIdForPack("")]).toEqual(["character.shadow", ""]);
  });
});

describe("frames and figures", () => {
  it("holds a 20 ms column for its five entries and uses the down row for an unlisted direction", () => {
    const m = beanie();
    m.actions.play = {label: "演奏", frames: [7, 7, 7, 7, 7, 8, 8, 8, 8, 8], frameMs: 20};
    expect([0, 50, 99, 100, 199, 200].map((t) => frameRect(m, "down", "play", t).sx / 96)).toEqual([7, 7, 7, 8, 8, 7]);
    m.directions = ["down", "left"];
    expect(frameRect(m, "up", "play", 0).sy).toBe(0);
    expect(frameRect(m, "left", "nothing", -50)).toMatchObject({sx: 0, sy: 96, anchor: [48, 82], scale: 35 / 62});
  });

  it("fits figures of the first frame's width, at least one and at most the limit", () => {
    const m = beanie(); // 96 × 35/62 = 54.2 figure dots
    expect([0, 54, 109, 163, 1000].map((w) => figuresThatFit(m, "down", w, 3))).toEqual([1, 1, 2, 3, 3]);
  });

  it("puts a figure's feet on the doll's foot line and widens it for what reaches past the doll", async () => {
    const m = beanie();
    m.cell = [100, 100];
    m.columns = 11;
    m.anchors = [[50, 90], [50, 90], [50, 90], [50, 90]];
    m.bodyHeights = [50, 50, 50, 50];
    m.gameBodyHeight = 50; // scale 1 × figure scale 2: box 40..70 wide, 30..90 tall doubles
    const sheet = new Dots(1100, 400).fill(20, 30, 50, 60);
    const env: PackEnv<Dots, Dots> = {...stub().env, fetchJson: async (url) => (url.endsWith("schema.json") ? schema : m), loadImage: async () => sheet};
    const packs = new PackRegistry(env);
    await packs.settled("beanie-bassist");
    const figure = packs.packFigure("beanie-bassist", "down", "stand")!;
    // left 2 × 30 = 60, right 2 × 20 = 40, top 2 × 60 = 120 above the feet
    expect(figure.extents).toEqual({left: 60, right: 40, top: 120, bottom: 0});
    expect([figure.extraSide, figure.extraTop, figure.width, figure.height]).toEqual([32, 46, 120, 122]);
    let lowest = -1;
    for (let y = 0; y < figure.height; y++) for (let x = 0; x < figure.width; x++) if (figure.data[(y * figure.width + x) * 4 + 3]) lowest = y;
    expect(lowest).toBe(46 + 74 - 1);
    expect(packs.packFigure("beanie-bassist", "down", "stand")).toBe(figure);
    expect(packs.packFigure("beanie-bassist", "down", "walkA")).not.toBe(figure);
    expect(packs.measured).toBe(2);
  });

  it("draws the avatar crop smoothed into the square and turns smoothing off again, or answers false", async () => {
    const packs = new PackRegistry(stub().env);
    await packs.settled("tophat-guitarist");
    const calls: unknown[] = [];
    const context = {
      imageSmoothingEnabled: false,
      imageSmoothingQuality: "low" as "low" | "medium" | "high",
      drawImage(_image: Dots, ...args: number[]) {
        calls.push([this.imageSmoothingEnabled, this.imageSmoothingQuality, ...args]);
      },
    };
    expect(packs.drawPackAvatar(context, {character: "tophat-guitarist"}, 5, 6, 24)).toBe(true);
    expect(calls).toEqual([[true, "high", 28, 29, 40, 40, 5, 6, 24, 24]]);
    expect(context.imageSmoothingEnabled).toBe(false);
    expect([packs.drawPackAvatar(context, {}, 0, 0, 24), packs.drawPackAvatar(context, {character: "shadow"}, 0, 0, 24)]).toEqual([false, false]);
    expect(calls).toHaveLength(1);
  });
});
