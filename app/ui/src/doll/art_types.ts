// The shape of the paper doll's generated art (app/ui/tools/gen-doll-art.ts
// draws it at build time; the bundle imports it as "@tovalune/doll-art").
import type {View} from "./templates";

export type PerView<T> = Readonly<Record<View, T>>;

/** A hair style's picture at double resolution: 72 columns, 64 to 76 rows per view. */
export interface HairArt {
  /** The hair colour it was drawn in; none: recoloured for every look that names a colour. */
  color?: string;
  /** The picture it was drawn from (informational). */
  source: string;
  palette: readonly string[];
  /** The symbols in palette order; default the 32 characters, then U+E000 upward. */
  symbols?: string;
  /** "." empty, any other symbol a palette index. */
  rows: PerView<readonly string[]>;
  /** "." empty, "2" a deep shadow, any other mark a light one. */
  shadows: PerView<readonly string[]>;
  /** false: no undercoat. */
  undercoat?: boolean;
  /** The figure's top row, overriding the measured one. */
  topRow?: number;
}

export interface DollArt {
  /** Face templates, 56 × 52 per view (S, s, l, B, M, m, E, I, i, J, W, w). */
  faces: PerView<readonly string[]>;
  /** Tone art per hair style: 48 rows of 56 columns of tone digits 1-5 and "O" (outline). */
  tones: Readonly<Record<string, PerView<readonly string[]>>>;
  hair: Readonly<Record<string, HairArt>>;
}
