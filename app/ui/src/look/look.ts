// A character's appearance as one short text ("h=bob,s=tan,i=eg"): the record,
// its text form, the value sets with their display names, the palettes, the
// default look a player has before choosing one, and the instruments.

export interface Look {
  hair?: string;
  hairColor?: string;
  skin?: string;
  eyeShape?: string;
  eyes?: string;
  topStyle?: string;
  top?: string;
  bottomStyle?: string;
  bottom?: string;
  shoeStyle?: string;
  shoes?: string;
  instrument?: string;
  /** A character pack id: travels apart from the look text, never written into it. */
  character?: string;
}

/** The look's fields that the text carries, in the text's order. */
export type LookField = Exclude<keyof Look, "character">;

/** A value and its display name, in the order that matters for defaults and cycling. */
export type Choices = ReadonlyArray<readonly [value: string, name: string]>;

export const HAIR_STYLES: Choices = [
  ["bob", "鮑伯頭"],
  ["sidepart", "旁分蓬鬆"],
  ["frontspike", "美式前刺"],
  ["longwave", "長捲中分"],
  ["softcrop", "微分碎蓋"],
  ["hime", "公主切"],
  ["comma", "逗號瀏海"],
  ["hush", "赫西剪"],
  ["jellyfish", "水母頭"],
  ["pixie", "精靈短髮"],
  ["tealspike", "青綠高刺"],
];

/** Hair styles of older looks, read as the current style that replaced them. */
export const FORMER_HAIR: Readonly<Record<string, string>> = {
  afro: "bob",
  ponytail: "bob",
  twintails: "bob",
  bun: "bob",
  wolf: "hush",
  messy: "hush",
  eyecover: "comma",
  wavy: "longwave",
  dread: "longwave",
  beanie: "longwave",
  centerpart: "longwave",
  tousled: "longwave",
  ahoge: "longwave",
  braid: "longwave",
  buzz: "frontspike",
  mohawk: "frontspike",
  spiky: "frontspike",
};

export const EYE_SHAPES: Choices = [
  ["dot", "豆豆眼"],
  ["round", "大圓眼"],
  ["sparkle", "閃亮長睫毛"],
  ["smile", "瞇瞇眼"],
  ["sharp", "上吊眼"],
  ["sleepy", "無神半眼"],
  ["droopy", "下垂眼"],
  ["star", "星星眼"],
  ["keen", "銳利杏眼"],
  ["white", "有眼白"],
];

export const TOP_STYLES: Choices = [
  ["tee", "短袖 T"],
  ["long", "長袖"],
  ["tank", "背心"],
  ["hoodie", "帽 T"],
  ["shirt", "襯衫"],
  ["jacket", "夾克"],
  ["band", "樂團 T"],
  ["suit", "西裝"],
];

export const BOTTOM_STYLES: Choices = [
  ["pants", "長褲"],
  ["shorts", "短褲"],
  ["skirt", "裙子"],
  ["wide", "寬褲"],
  ["overall", "吊帶褲"],
];

export const SHOE_STYLES: Choices = [
  ["sneaker", "球鞋"],
  ["boots", "靴子"],
  ["sandal", "涼鞋"],
  ["leather", "皮鞋"],
];

export const INSTRUMENTS: Choices = [
  ["d", "鼓"],
  ["b", "貝斯"],
  ["eg", "電吉他"],
  ["ag", "木吉他"],
  ["k", "鍵盤"],
  ["v", "主唱"],
  ["w", "管樂"],
  ["s", "弦樂"],
  ["o", "其他"],
];

/** The pseudo-instrument of a member who brought none; never stored. */
export const AUDIENCE = "audience";
export const NO_INSTRUMENT_NAME = "沒帶樂器";

export type Rgb = string;

/** Skin tones: [base, shade, blush]. */
export const SKIN_TONES: Readonly<Record<string, {name: string; colours: readonly [Rgb, Rgb, Rgb]}>> = {
  porcelain: {name: "瓷白", colours: ["#fff0e6", "#f2c9b8", "#f9a8b0"]},
  fair: {name: "白皙", colours: ["#ffe2cc", "#f1b99c", "#f7a0a6"]},
  warm: {name: "暖白", colours: ["#fcd5b0", "#e9ac85", "#f29a92"]},
  natural: {name: "自然", colours: ["#f3c49b", "#d99a72", "#ea8a8c"]},
  olive: {name: "橄欖", colours: ["#dbb07e", "#bb8a5a", "#d78776"]},
  tan: {name: "小麥", colours: ["#c98d5f", "#a56c43", "#c86a5f"]},
  brown: {name: "棕", colours: ["#9a6440", "#7a4b2d", "#b05a4f"]},
  dark: {name: "深棕", colours: ["#70452b", "#55321e", "#8c4a42"]},
  deep: {name: "黝黑", colours: ["#4b2d1e", "#371f15", "#6b3a33"]},
  ebony: {name: "極致黑", colours: ["#33201a", "#24150f", "#4d2b26"]},
};

/** Hair colours: [base, shade, highlight]. */
export const HAIR_COLOURS: Readonly<Record<string, readonly [Rgb, Rgb, Rgb]>> = {
  brown: ["#8a5a3c", "#5e3a25", "#b27a52"],
  black: ["#3a3340", "#221d28", "#5d5568"],
  red: ["#c8483e", "#8e2e29", "#ee7c64"],
  blue: ["#4a78c8", "#304f8c", "#7ea8ee"],
  green: ["#5aa86a", "#3a7448", "#92d69c"],
  purple: ["#8a5ac8", "#5e3a94", "#b48ae8"],
  gold: ["#f4c984", "#b18b59", "#fff1c4"],
  grey: ["#9aa0ac", "#6a707c", "#c8ccd4"],
  pink: ["#f08cb8", "#bf5a8a", "#ffc4dc"],
  white: ["#eceaf2", "#b4aec4", "#ffffff"],
  slate: ["#515356", "#34363a", "#797b7e"],
  ashgold: ["#b9b091", "#817860", "#b9b091"],
  coal: ["#39323c", "#211c27", "#39323c"],
};

/** Eye colours: [iris, dark]. */
export const EYE_COLOURS: Readonly<Record<string, readonly [Rgb, Rgb]>> = {
  brown: ["#8a5236", "#5a301e"],
  black: ["#4a3e48", "#241c26"],
  red: ["#d84860", "#9a2a40"],
  blue: ["#4a7ad8", "#2c4c9a"],
  green: ["#3aa868", "#22704a"],
  purple: ["#8a5ad8", "#5a3a9a"],
  gold: ["#e0a830", "#a8741a"],
  grey: ["#9aa4b4", "#646c7c"],
  pink: ["#f070a8", "#b04478"],
};

/** Cloth colours of tops, bottoms and shoes: [base, shade]. */
export const CLOTH_COLOURS: Readonly<Record<string, readonly [Rgb, Rgb]>> = {
  brown: ["#8a5a3c", "#5e3a25"],
  black: ["#3b3842", "#24212a"],
  red: ["#d0484a", "#962f31"],
  blue: ["#4a6ed0", "#324c94"],
  green: ["#4f9a5e", "#356d41"],
  purple: ["#8a5ac8", "#61408f"],
  gold: ["#f0c24a", "#b88d2a"],
  grey: ["#9aa0ac", "#6a707c"],
  pink: ["#f08cb8", "#bf5a8a"],
  white: ["#eeebf2", "#bdb8c6"],
  denim: ["#4a5f8a", "#36456a"],
  khaki: ["#b09a6a", "#8a764e"],
};

/** Hat bands, ties, hair ornaments: [base, shade]. */
export const ACCESSORY_COLOURS: readonly [Rgb, Rgb] = ["#d0484a", "#962f31"];
export const OUTLINE_COLOUR: Rgb = "#2a1f2d";

const COLOUR_NAMES: Readonly<Record<string, string>> = {
  brown: "棕",
  black: "黑",
  red: "紅",
  blue: "藍",
  green: "綠",
  purple: "紫",
  gold: "金",
  grey: "灰",
  pink: "粉",
  white: "白",
  slate: "石墨灰",
  ashgold: "灰金",
  coal: "墨紫黑",
  denim: "牛仔",
  khaki: "卡其",
};

const named = (values: readonly string[], names: Readonly<Record<string, string>>): Choices => values.map((v) => [v, names[v] ?? v] as const);
const skinNames = Object.fromEntries(Object.entries(SKIN_TONES).map(([v, t]) => [v, t.name]));

export const SKIN_CHOICES: Choices = named(Object.keys(SKIN_TONES), skinNames);
export const HAIR_COLOUR_CHOICES: Choices = named(Object.keys(HAIR_COLOURS), COLOUR_NAMES);
export const EYE_COLOUR_CHOICES: Choices = named(Object.keys(EYE_COLOURS), COLOUR_NAMES);
export const CLOTH_COLOUR_CHOICES: Choices = named(Object.keys(CLOTH_COLOURS), COLOUR_NAMES);

/** The text's fields in order: the field, its code and its value set. */
export const LOOK_FIELDS: ReadonlyArray<{field: LookField; code: string; choices: Choices}> = [
  {field: "hair", code: "h", choices: HAIR_STYLES},
  {field: "hairColor", code: "hc", choices: HAIR_COLOUR_CHOICES},
  {field: "skin", code: "s", choices: SKIN_CHOICES},
  {field: "eyeShape", code: "es", choices: EYE_SHAPES},
  {field: "eyes", code: "e", choices: EYE_COLOUR_CHOICES},
  {field: "topStyle", code: "ts", choices: TOP_STYLES},
  {field: "top", code: "t", choices: CLOTH_COLOUR_CHOICES},
  {field: "bottomStyle", code: "bs", choices: BOTTOM_STYLES},
  {field: "bottom", code: "b", choices: CLOTH_COLOUR_CHOICES},
  {field: "shoeStyle", code: "fs", choices: SHOE_STYLES},
  {field: "shoes", code: "f", choices: CLOTH_COLOUR_CHOICES},
  {field: "instrument", code: "i", choices: INSTRUMENTS},
];

const BY_CODE = new Map(LOOK_FIELDS.map((f) => [f.code, f]));
const BY_FIELD = new Map(LOOK_FIELDS.map((f) => [f.field, f]));
const ALIASES: Readonly<Record<string, string>> = {yellow: "gold", dark: "grey"};

const has = (choices: Choices, value: string): boolean => choices.some(([v]) => v === value);

/** The values of a field, in order. */
export function fieldValues(field: LookField): string[] {
  return BY_FIELD.get(field)!.choices.map(([v]) => v);
}

/** Whether `value` belongs to the field's set (a pack id for the character). */
export function validValue(field: keyof Look, value: unknown): value is string {
  if (typeof value !== "string") return false;
  if (field === "character") return isPackId(value);
  const spec = BY_FIELD.get(field);
  return spec !== undefined && has(spec.choices, value);
}

const PACK_ID = /^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$/;

export function isPackId(text: unknown): text is string {
  return typeof text === "string" && text.length <= 32 && PACK_ID.test(text);
}

export function encodeLook(look: Look): string {
  const items: string[] = [];
  for (const {field, code} of LOOK_FIELDS) {
    const value = look[field];
    if (typeof value === "string" && value !== "") items.push(`${code}=${value}`);
  }
  return items.join(",");
}

export function decodeLook(text: unknown): Look {
  const look: Look = {};
  if (typeof text !== "string") return look;
  for (const item of text.split(",")) {
    const [code, raw] = item.split("=", 2) as [string, string | undefined];
    if (raw === undefined) continue;
    if (code === "c") {
      if (isPackId(raw)) look.character = raw;
      continue;
    }
    const spec = BY_CODE.get(code);
    if (spec === undefined) continue;
    let value = spec.field === "hair" ? (FORMER_HAIR[raw] ?? raw) : raw;
    if (!has(spec.choices, value)) value = ALIASES[value] ?? value;
    if (has(spec.choices, value)) look[spec.field] = value;
  }
  return look;
}

/** 32-bit FNV-1a over the text's code points. */
export function fnv1a(text: string): number {
  let hash = 2166136261;
  for (const ch of text) {
    hash ^= ch.codePointAt(0)!;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

// What a default look picks from: never the darkest skins, the sharpest eyes,
// the suit, a former hair name, an instrument or a character.
const DEFAULT_HAIR_NAMES = ["spiky", "afro", "ponytail", "twintails", "bun", "bob", "wolf", "braid", "mohawk", "centerpart", "ahoge", "beanie", "eyecover"];
const DEFAULT_SETS: ReadonlyArray<[LookField, readonly string[]]> = [
  ["skin", ["porcelain", "fair", "warm", "natural", "olive", "tan", "brown"]],
  ["hair", DEFAULT_HAIR_NAMES],
  ["hairColor", ["brown", "black", "red", "blue", "green", "purple", "gold", "grey", "pink", "white"]],
  ["eyes", Object.keys(EYE_COLOURS)],
  ["eyeShape", EYE_SHAPES.map(([v]) => v).filter((v) => v !== "keen")],
  ["topStyle", TOP_STYLES.map(([v]) => v).filter((v) => v !== "suit")],
  ["top", Object.keys(CLOTH_COLOURS)],
  ["bottom", Object.keys(CLOTH_COLOURS)],
  ["shoes", Object.keys(CLOTH_COLOURS)],
  ["bottomStyle", BOTTOM_STYLES.map(([v]) => v)],
  ["shoeStyle", SHOE_STYLES.map(([v]) => v)],
];

/** The look a player has before choosing one: the same for a seed on every machine. */
export function defaultLook(seed: string): Look {
  const picked: Look = {};
  for (const [field, set] of DEFAULT_SETS) {
    const value = set[fnv1a(`${seed}|${field}`) % set.length]!;
    picked[field] = field === "hair" ? (FORMER_HAIR[value] ?? value) : value;
  }
  const look: Look = {};
  for (const {field} of LOOK_FIELDS) if (picked[field] !== undefined) look[field] = picked[field];
  return look;
}

/** A member's look: the default of their name (or id) with what their text says laid over it. */
export function memberLook(name: string, id: number | string, lookText: unknown): Look {
  return {...defaultLook(name !== "" ? name : String(id)), ...decodeLook(lookText)};
}

export function instrumentName(code: string | null | undefined): string {
  return INSTRUMENTS.find(([v]) => v === code)?.[1] ?? NO_INSTRUMENT_NAME;
}

function cycle(list: readonly string[], current: string, step: number): string {
  const n = list.length;
  const p = list.indexOf(current);
  if (p < 0) return step > 0 ? list[0]! : list[n - 1]!;
  return list[(((p + step) % n) + n) % n]!;
}

const INSTRUMENT_CODES = INSTRUMENTS.map(([v]) => v);

export function nextInstrument(current: string, step: number): string {
  return cycle(INSTRUMENT_CODES, current, step);
}

/** Through "audience" (no instrument; an empty current counts as it) and the nine. */
export function nextInstrumentOrNone(current: string, step: number): string {
  return cycle([AUDIENCE, ...INSTRUMENT_CODES], current === "" ? AUDIENCE : current, step);
}

/** A skin tone's or a colour's display name; the value itself when it is neither. */
export function colourName(value: string): string {
  return SKIN_TONES[value]?.name ?? COLOUR_NAMES[value] ?? value;
}

/** The display name of a field's value (a colour's by its name table). */
export function choiceName(field: LookField, value: string): string {
  return BY_FIELD.get(field)?.choices.find(([v]) => v === value)?.[1] ?? value;
}
