// Colour arithmetic of the paper doll, on "#rrggbb" texts.

function channels(colour: string): [number, number, number] {
  const v = parseInt(colour.slice(1, 7), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

function hex(r: number, g: number, b: number): string {
  const c = (x: number): number => Math.min(255, Math.max(0, Math.round(x)));
  return `#${((c(r) << 16) | (c(g) << 8) | c(b)).toString(16).padStart(6, "0")}`;
}

/** a + (b − a) × t per channel, rounded and clamped. */
export function mixColour(a: string, b: string, t: number): string {
  const x = channels(a);
  const y = channels(b);
  return hex(x[0] + (y[0] - x[0]) * t, x[1] + (y[1] - x[1]) * t, x[2] + (y[2] - x[2]) * t);
}

export function luminance(colour: string): number {
  const [r, g, b] = channels(colour);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function redOf(colour: string): number {
  return channels(colour)[0];
}

const WARM_LIGHT = "#fff3d6";
const NIGHT = "#1c1430";

export interface ToneRamp {
  hi: string;
  lt: string;
  base: string;
  sh: string;
  dp: string;
  ol: string;
}

export function toneRamp(base: string, shade: string): ToneRamp {
  return {
    hi: mixColour(base, WARM_LIGHT, 0.5),
    lt: mixColour(base, WARM_LIGHT, 0.22),
    base,
    sh: shade,
    dp: mixColour(shade, NIGHT, 0.4),
    ol: mixColour(shade, NIGHT, 0.68),
  };
}

/** Tone 0-4: hi, lt, base, sh, dp (outside clamped). */
export function tone(ramp: ToneRamp, index: number): string {
  const i = Math.min(4, Math.max(0, Math.round(index)));
  return [ramp.hi, ramp.lt, ramp.base, ramp.sh, ramp.dp][i]!;
}
