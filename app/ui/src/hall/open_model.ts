// The open-room form as data: its choice groups, the regions, which themes a
// member may choose, and what the form sends to the engine. Pure: the view
// reads these and draws.
import {DEFAULT_THEME, THEMES, type Theme} from "../gfx/themes";
import type {HallForm} from "./hall_state";

/** Region keys and labels, in the form's order. */
export const REGIONS: ReadonlyArray<readonly [key: string, label: string]> = [
  ["taiwan", "台灣"],
  ["hongkong", "香港"],
  ["tokyo", "東京"],
  ["osaka", "大阪"],
];

export const REGION_STORE_KEY = "tv-open-region-v1";

/** The room name's limit, in characters (code points): a name is never cut inside one. */
export const NAME_LIMIT = 15;

export type ChoiceKind = "capacity" | "hours" | "public" | "region" | "theme";

export interface ChoiceGroup {
  kind: ChoiceKind;
  title: string;
  values: readonly number[];
  /** Every button up to the chosen value is lit. */
  cumulative: boolean;
}

export const ROOM_CHOICES: readonly ChoiceGroup[] = [
  {kind: "capacity", title: "幾人一起玩？", values: [1, 2, 3, 4, 5], cumulative: true},
  {kind: "hours", title: "要練多久？", values: [1, 2, 3, 4], cumulative: true},
  {kind: "public", title: "誰可以加入？", values: [0, 1], cumulative: false},
  {kind: "region", title: "地區", values: REGIONS.map((_, i) => i), cumulative: false},
  {kind: "theme", title: "選擇佈景", values: THEMES.map((_, i) => i), cumulative: false},
];

/** One seat is only the owner: the form shows it but never takes it. */
export function lockedChoice(kind: ChoiceKind, value: number): boolean {
  return kind === "capacity" && value === 1;
}

export const DEFAULT_THEME_INDEX = Math.max(0, THEMES.findIndex((t) => t.id === DEFAULT_THEME));

/** The region index of a saved key; an unknown or missing one is the first. */
export function regionIndex(saved: unknown): number {
  const at = REGIONS.findIndex(([key]) => key === saved);
  return at < 0 ? 0 : at;
}

export function nameLength(name: string): number {
  return Array.from(name).length;
}

/** The first `NAME_LIMIT` characters, whole. */
export function cutName(name: string, limit = NAME_LIMIT): string {
  const chars = Array.from(name);
  return chars.length > limit ? chars.slice(0, limit).join("") : name;
}

/**
 * Whether a member may open a room in the theme: the built-in ones, their
 * personal space's current one, and those their owned items hold (none while
 * the owned items are unknown).
 */
export function themeUsable(theme: Theme, spaceTheme: string | null, owned: readonly string[] | null): boolean {
  return theme.builtin || theme.id === spaceTheme || (owned?.includes(`theme.${theme.id}`) ?? false);
}

/** The theme index a new form starts on: the personal space's when usable, else the first. */
export function startingTheme(spaceTheme: string | null, owned: readonly string[] | null): number {
  const at = THEMES.findIndex((t) => t.id === spaceTheme);
  return at >= 0 && themeUsable(THEMES[at]!, spaceTheme, owned) ? at : 0;
}

/** The form's value for a choice group. */
export function choiceValue(form: HallForm, kind: ChoiceKind): number {
  return form[kind];
}

export function setChoice(form: HallForm, kind: ChoiceKind, value: number): boolean {
  if (lockedChoice(kind, value)) return false;
  const group = ROOM_CHOICES.find((g) => g.kind === kind)!;
  if (!group.values.includes(value)) return false;
  if (kind === "public") form.public = value === 1 ? 1 : 0;
  else form[kind] = value;
  return true;
}

/**
 * room.open's arguments. Without the engine the request is the prototype's:
 * seats and minutes only, never public, no name, theme or region.
 */
export function openArguments(form: HallForm, engine: boolean): Record<string, unknown> {
  const args: Record<string, unknown> = {
    capacity: form.capacity,
    minutes: form.hours * 60,
    public: engine && form.public === 1,
  };
  if (!engine) return args;
  const theme = THEMES[form.theme] ?? THEMES[DEFAULT_THEME_INDEX]!;
  args.theme_id = `theme.${theme.id}`;
  args.region = REGIONS[form.region]?.[0] ?? REGIONS[0]![0];
  const name = cutName(form.name.trim());
  if (name !== "") args.name = name;
  return args;
}

export function summaryText(form: HallForm, engine: boolean): string {
  let text = `${form.capacity} 人 · ${form.hours} 小時`;
  if (engine) text += ` · ${form.public === 1 ? "公開" : "私人"} · ${REGIONS[form.region]?.[1] ?? REGIONS[0]![1]}`;
  return text;
}

export function tipText(form: HallForm): string {
  return form.public === 1 ? "開好後，團員在練團街就找得到這間" : "開好後，把邀請碼傳給團員就能加入";
}

/** The waiting line from the snapshot's `opening`, or "" when it holds no reading. */
export function waitLine(opening: unknown): string {
  const seconds = typeof opening === "object" && opening !== null ? (opening as {seconds?: unknown}).seconds : undefined;
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "";
  return `練團室準備中… ${Math.floor(seconds)} 秒`;
}

/** An opening is in progress by the engine's own word. */
export function openingShown(opening: unknown): boolean {
  return typeof opening === "object" && opening !== null && !Array.isArray(opening);
}
