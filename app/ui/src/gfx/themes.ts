// The studio themes (佈景): each sets a room's wall, floor and the drum kit of
// its default layout. Eight are painted from a palette; the two image themes
// carry pictures in the decor data and are not every account's to choose.
import {defaultRoomLayout, type Placed} from "./catalogue";

export type FloorType = "linen" | "wood" | "stone" | "checker";

export interface Palette {
  wall: string;
  joint: string;
  trim: string;
  floor: string;
  seam: string;
  light: string;
  type: FloorType;
}

export interface Theme {
  id: string;
  name: string;
  description: string;
  /** The kit the default layout places where "drums" stands. */
  drums: string;
  /** False: only accounts owning "theme." + id may choose it. */
  builtin: boolean;
  /** The painted themes' colours; the image themes have none. */
  palette: Palette | null;
}

export const DEFAULT_THEME = "oat-sage";

const p = (wall: string, joint: string, trim: string, floor: string, seam: string, light: string, type: FloorType): Palette => ({wall, joint, trim, floor, seam, light, type});

const theme = (id: string, name: string, description: string, palette: Palette | null, extra: Partial<Theme> = {}): Theme => ({
  id,
  name,
  description,
  drums: "drums",
  builtin: true,
  palette,
  ...extra,
});

/** In display order. */
export const THEMES: readonly Theme[] = [
  theme("oat-sage", "燕麥錄音室", "燕麥白牆・鼠尾草拼接・中性地板", p("#ece7d7", "#b6ae97", "#818c7c", "#a9ad98", "#9ba18a", "#b3b6a3", "linen")),
  theme("retro-wood", "復古木作", "暖木板牆・胡桃木地板", p("#a77d58", "#795b44", "#695340", "#a38361", "#937354", "#ae8d68", "wood")),
  theme("industrial-brick", "工業灰磚", "冷灰裸磚・淺水泥地", p("#777e84", "#626971", "#545d66", "#9c9f9c", "#8b918f", "#a2a6a2", "stone"), {drums: "drums-blue"}),
  theme("dark-rock", "暗黑搖滾", "炭黑牆面・石墨地磚", p("#3f454e", "#343b43", "#2f3540", "#565c65", "#474e57", "#5c626a", "stone")),
  theme("sunlit-wood", "日光木質", "淺橡木牆地・溫暖明亮", p("#edeadc", "#c4bdaa", "#b3a58b", "#c7ab7b", "#b59a70", "#d1b687", "wood")),
  theme("fresh-white-brick", "清爽白磚", "霧白磚牆・冷灰綠地磚", p("#e8ebe3", "#d3d9cf", "#a4b3a8", "#c0c8bd", "#aab6ad", "#d7dcd0", "checker"), {drums: "drums-blue"}),
  theme("warm-study", "暖光書房", "暖木牆・固定暖光燈串", p("#96734e", "#7c5d3f", "#6a523b", "#ad9269", "#9b815d", "#b89c73", "wood")),
  theme("neon-night", "霓虹夜色", "紫色牆面・窗面與霓虹牆飾", p("#9183aa", "#aaa0c2", "#7a9ba9", "#bca991", "#a18d79", "#c8b79e", "wood")),
  theme("amber-studio", "琥珀錄音室", "酒紅吸音牆・琥珀窗框與青藍流光・煙燻橡木地板", null, {builtin: false}),
  theme("first-snow-studio", "初雪排練室", "冰磚拱頂・冰拱窗外的雪景與極光・壓實雪地", null, {builtin: false}),
];

const byId = new Map(THEMES.map((t) => [t.id, t]));

/** The theme of an id; "oat-sage" for a missing or unknown one. */
export function themeById(id: string | null | undefined): Theme {
  return (typeof id === "string" ? byId.get(id) : undefined) ?? byId.get(DEFAULT_THEME)!;
}

export function isTheme(id: unknown): id is string {
  return typeof id === "string" && byId.has(id);
}

export function drumKit(id: string | null | undefined): string {
  return themeById(id).drums;
}

/** The rehearsal room's instruments with the theme's kit. */
export function defaultLayout(id: string | null | undefined): Placed[] {
  return defaultRoomLayout(drumKit(id));
}
