// The furniture records of the decor data: names, categories, sizes and
// extras of each object, with its pictures drawn and packed as PNG data URIs.
import type {DecorData, FurnitureRecord, Glow, Layer} from "../../src/gfx/decor_types";
import type {Raster} from "../../src/gfx/raster";
import {generateEffects} from "../gen-effects";
import {generateThemes} from "../gen-themes";
import {pngDataUri} from "../png";
import * as art from "./art";

const CAMPFIRE_FRAMES = 16;
const CAMPFIRE_COLUMNS = 8;
const CAMPFIRE_MS = 250;
const ROCK = {w: 58, h: 48, frames: 24, ms: 100, vis: [5, 57] as [number, number]};
/** The tree's gifts (rows 36 and below) stay still while its lights twinkle. */
const TREE_STILL_FROM = 36;

type Row = [id: string, name: string, cat: string, layer: Layer, forAll: boolean, still: () => Raster, extra?: Partial<FurnitureRecord>];

const warmRings = (inner: string): [number, string][] => [
  [1, "#ff9a3c18"],
  [0.78, "#ffb35a28"],
  [0.55, `${inner}38`],
];

const GLOWS: Record<string, Glow> = {
  "tube-fireplace": {
    back: {x: 2, y: 6, w: 44, h: 40, rings: warmRings("#ffd080")},
    blurs: [{x: 11, y: 20, w: 26, h: 12, color: "#ffb347", sigma: 4, times: 2}],
    cores: [12, 17, 22, 27, 32].map((x) => ({x: x + 1, y: 27, w: 2, h: 2, color: "#fff0b8"})),
  },
  "amber-turntable": {
    back: {x: -4, y: -2, w: 40, h: 24, rings: warmRings("#ffc060")},
    blurs: [{x: 9, y: 5, w: 7, h: 3, color: "#ffb347", sigma: 2, times: 2}],
    cores: [{x: 11, y: 6, w: 2, h: 1, color: "#fff0b8"}],
  },
  "spectrum-floor-lamp": {
    back: {x: -10, y: 2, w: 36, h: 28, rings: [[1, "#b08aff14"], [0.75, "#6ab8ff20"], [0.5, "#ffe06630"]]},
    blurs: [{x: 2, y: 13, w: 12, h: 3, color: "#fff0b8", sigma: 3, times: 2}],
    cores: [{x: 5, y: 14, w: 6, h: 1, color: "#fff0b8"}],
  },
  "campfire-small": {
    back: {x: -6, y: -2, w: 45, h: 32, rings: warmRings("#ffd080")},
    blurs: [{x: 10, y: 8, w: 13, h: 12, color: "#ff9a3c", sigma: 3, times: 2}],
    cores: [],
  },
  "campfire-large": {
    back: {x: -8, y: -3, w: 61, h: 38, rings: warmRings("#ffd080")},
    blurs: [{x: 13, y: 8, w: 19, h: 16, color: "#ff9a3c", sigma: 4, times: 2}],
    cores: [],
  },
};

function campfireExtras(w: number, h: number): Partial<FurnitureRecord> {
  const frames = Array.from({length: CAMPFIRE_FRAMES}, (_, f) => art.campfire(w, h, f));
  return {
    cols: 2,
    dataOff: pngDataUri(art.campfire(w, h, null)),
    frames: {w, h, columns: CAMPFIRE_COLUMNS, count: CAMPFIRE_FRAMES, ms: CAMPFIRE_MS, data: pngDataUri(art.sheet(frames, CAMPFIRE_COLUMNS))},
  };
}

function rows(): Row[] {
  const rocker = art.reindeerRocker();
  return [
    ["sofa-slate", "雙人沙發・深藍灰", "家具", "floor", true, art.sofaSlate],
    ["sofa-warmgray", "雙人沙發・暖米灰", "家具", "floor", true, art.sofaWarmgray],
    ["armchair-slate", "單人沙發・藍灰", "家具", "floor", true, art.armchairSlate],
    ["rug-round-green", "圓形地毯・橄欖綠", "地毯", "rug", true, art.rugRoundGreen],
    ["rug-purple", "紫色花紋地毯", "地毯", "rug", true, art.rugPurple],
    ["keys-triple", "三層電子琴・木邊", "樂器", "floor", true, art.keysTriple],
    ["synth-bass", "斜面合成器貝斯", "樂器", "floor", true, art.synthBass],
    ["orange-tabby-amp", "橘色音箱組", "樂器", "floor", true, art.orangeTabbyAmp, {wallBase: true}],
    ["studio-mic-up", "錄音室麥克風", "樂器", "floor", true, art.studioMicUp, {cols: 1}],
    ["cat-christmas-poster", "聖誕貓咪海報", "牆上", "wall", false, art.catChristmasPoster],
    ["christmas-tree-set", "聖誕樹・禮物花圈燈飾組", "植物", "floor", false, art.christmasTreeSet, {twinkle: {staticFromRow: TREE_STILL_FROM}}],
    ["warm-gold-string-lights", "暖金亮暗燈串", "牆上", "wall", false, art.warmGoldStringLights, {twinkle: {}}],
    ["red-scarf-snowman", "紅圍巾雪人", "家具", "floor", false, art.redScarfSnowman],
    ["reindeer-rocker", "戴帽馴鹿搖搖椅", "家具", "floor", false, () => rocker, {
      rock: {...ROCK, data: pngDataUri(art.rockerFrames(rocker, ROCK.frames, ROCK.w, ROCK.h, ROCK.vis))},
    }],
    ["warm-igloo", "暖光冰磚雪屋", "家具", "floor", false, () => art.warmIgloo(true)],
    ["muscle-santa-statue", "肌肉聖誕老人雕像", "家具", "floor", false, art.muscleSantaStatue],
    ["snowflake-stocking", "雪花聖誕襪", "牆上", "wall", false, art.snowflakeStocking],
    ["candy-cane-guitar", "拐杖糖電吉他", "樂器", "floor", false, art.candyCaneGuitar],
    ["holly-drums", "冬青鼓組", "樂器", "floor", false, art.hollyDrums],
    ["red-gold-keys", "紅金雙層鍵盤", "樂器", "floor", false, art.redGoldKeys],
    ["tube-fireplace", "真空管壁爐", "家具", "floor", false, () => art.tubeFireplace(true), {dataOff: pngDataUri(art.tubeFireplace(false))}],
    ["amber-turntable", "琥珀黑膠唱盤", "家具", "floor", false, () => art.amberTurntable(true), {dataOff: pngDataUri(art.amberTurntable(false))}],
    ["spectrum-floor-lamp", "光譜落地燈", "燈具區", "floor", false, () => art.spectrumFloorLamp(true), {dataOff: pngDataUri(art.spectrumFloorLamp(false))}],
    ["campfire-small", "小營火", "燈具區", "floor", false, () => art.campfire(33, 27, 0), campfireExtras(33, 27)],
    ["campfire-large", "大營火", "燈具區", "floor", false, () => art.campfire(45, 32, 0), campfireExtras(45, 32)],
  ];
}

/** The decor data: the 25 furniture records, the image themes' pictures and the effect sheets. */
export function generateDecor(): DecorData {
  const furniture = rows().map(([id, name, cat, layer, forAll, still, extra]): FurnitureRecord => {
    const picture = still();
    const rec: FurnitureRecord = {
      id,
      name,
      cat,
      w: picture.width,
      h: picture.height,
      layer,
      d: layer === "floor" ? 1 : 0,
      builtin: forAll,
      data: pngDataUri(picture),
      ...extra,
    };
    const glow = GLOWS[id];
    if (glow) rec.glow = glow;
    return rec;
  });
  return {furniture, themes: generateThemes(), effects: generateEffects()};
}

/** The decor data as the ES module the bundle imports. */
export function decorModule(decor: DecorData): string {
  return `// Written by app/ui/tools/gen-furniture.ts at build time.\nexport default ${JSON.stringify(decor)};\n`;
}
