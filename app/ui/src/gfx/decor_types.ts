// The shape of the decor data: the furniture records, the image-based themes'
// and the effects' pictures, all PNG data URIs. The build's furniture
// generator writes it; the bundle imports it as "@tovalune/decor-data".

export type Layer = "floor" | "rug" | "wall";

export interface GlowRect {
  x: number;
  y: number;
  w: number;
  h: number;
  color: string;
}

export interface Glow {
  /** One ellipse behind the object; rings are (scale factor, colour) from the outside in, factors descending in (0, 1]. */
  back: {x: number; y: number; w: number; h: number; rings: [number, string][]} | null;
  /** Rectangles blurred with radius sigma, drawn `times` times over the object. */
  blurs: (GlowRect & {sigma: number; times: number})[];
  /** Solid rectangles on top. */
  cores: GlowRect[];
}

export interface FramesSheet {
  w: number;
  h: number;
  columns: number;
  count: number;
  ms: number;
  data: string;
}

export interface RockStrip {
  w: number;
  h: number;
  frames: number;
  ms: number;
  /** First and last column of the visible part of a frame. */
  vis: [number, number];
  data: string;
}

export interface FurnitureRecord {
  id: string;
  name: string;
  cat: string;
  w: number;
  h: number;
  layer: Layer;
  d: number;
  cols?: number;
  wallBase?: boolean;
  builtin: boolean;
  data: string;
  dataOff?: string;
  glow?: Glow;
  frames?: FramesSheet;
  rock?: RockStrip;
  twinkle?: {staticFromRow?: number};
}

export interface ThemePictures {
  wall: string;
  wallOff: string;
  floor: string;
  flow: string;
}

export interface DecorData {
  furniture: FurnitureRecord[];
  /** Image-based studio themes by id. */
  themes: Record<string, ThemePictures>;
  /** Room effect sheets by name. */
  effects: Record<string, string>;
}
