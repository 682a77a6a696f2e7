// The mixer's small drawings and value texts, shared by the strip's tracks,
// its effect pop-up and the world's level bars.
import {meterColour} from "./meters";

/** The hi-cut's corner frequency in Hz; 0 is off. */
export function hiCutHz(value: number): number {
  if (!(value > 0)) return 0;
  return 16000 * Math.pow(2000 / 16000, (Math.min(value, 100) - 1) / 99);
}

/** "16k", "5.7k", "2.0k" or "OFF". */
export function hiCutLabel(value: number): string {
  const hz = hiCutHz(value);
  if (hz === 0) return "OFF";
  return hz < 9950 ? `${(hz / 1000).toFixed(1)}k` : `${Math.round(hz / 1000)}k`;
}

/** "中" near the centre, else "左 25" or "右 40". */
export function panLabel(pan: number): string {
  if (Math.abs(pan) < 0.005) return "中";
  return `${pan < 0 ? "左" : "右"} ${Math.round(Math.abs(pan) * 100)}`;
}

export const KNOB_COLOURS = {
  rim: "#15161b",
  light: "#6c7280",
  body: "#4a4f5c",
  centre: "#ffcc33",
  mark: "#6b7080",
  pointer: "#f2f2ee",
} as const;

export const FADER_COLOURS = {
  zero: "#ffcc33",
  tick: "#b7bcc6",
  slot: "#15161b",
  cap: "#bfc3cc",
  capTop: "#ffffff",
  capBottom: "#6a6f7d",
  capLine: "#15161b",
} as const;

/** The fader's range in dB: its cap stands at the bottom for anything lower. */
export const FADER_MIN_DB = -30;
export const FADER_MAX_DB = 24;
/** A knob's pointer turns this far each way from straight up. */
export const KNOB_SWEEP_DEG = 135;
export const CAP_WIDTH = 13;
export const CAP_HEIGHT = 9;

/** What the drawings use of a 2D context: filled rectangles on whole dots. */
export type DotContext = Pick<CanvasRenderingContext2D, "fillStyle" | "fillRect">;

function dot(ctx: DotContext, x: number, y: number, w: number, h: number, colour: string): void {
  ctx.fillStyle = colour;
  ctx.fillRect(x, y, w, h);
}

const unit = (value: number): number => (Number.isFinite(value) ? Math.max(-1, Math.min(1, value)) : 0);

/**
 * A knob of `radius` dots centred on (cx, cy) (a dot corner); `value` −1 … +1
 * turns its pointer ±135° from straight up. The mark above it is lit while
 * the value sits at the centre.
 */
export function drawKnob(ctx: DotContext, cx: number, cy: number, value: number, atCentre: boolean, radius = 6): void {
  cx = Math.round(cx);
  cy = Math.round(cy);
  // Each dot by its middle: the rim is the outer ring, the light the part of
  // the disc a disc one dot down and right leaves uncovered.
  for (let py = -radius; py < radius; py++) {
    for (let px = -radius; px < radius; px++) {
      const dx = px + 0.5;
      const dy = py + 0.5;
      const d = Math.hypot(dx, dy);
      if (d > radius) continue;
      const colour = d > radius - 1 ? KNOB_COLOURS.rim : Math.hypot(dx - 1, dy - 1) > radius - 1 ? KNOB_COLOURS.light : KNOB_COLOURS.body;
      dot(ctx, cx + px, cy + py, 1, 1, colour);
    }
  }
  dot(ctx, cx - 1, cy - radius - 3, 2, 2, atCentre ? KNOB_COLOURS.centre : KNOB_COLOURS.mark);
  const angle = (unit(value) * KNOB_SWEEP_DEG * Math.PI) / 180;
  const seen = new Set<string>();
  for (let t = 1; t <= radius - 1; t += 0.25) {
    const x = Math.floor(cx + Math.sin(angle) * t);
    const y = Math.floor(cy - Math.cos(angle) * t);
    const key = `${x},${y}`;
    if (seen.has(key)) continue;
    seen.add(key);
    dot(ctx, x, y, 1, 1, KNOB_COLOURS.pointer);
  }
}

/** The row of `dB` on a fader of `length` dots from `top`. */
export function faderY(dB: number, top: number, length: number): number {
  const level = Number.isFinite(dB) ? Math.max(FADER_MIN_DB, Math.min(FADER_MAX_DB, dB)) : FADER_MIN_DB;
  return top + Math.round((1 - (level - FADER_MIN_DB) / (FADER_MAX_DB - FADER_MIN_DB)) * length);
}

/**
 * A fader of `length` dots from `top` centred on column `x`: the scale's
 * ticks every 6 dB on both sides, the slot (lit from the bottom by the
 * meter's `fill`, 0 … 1, in its colours) and the 13 × 9 cap at `dB`
 * (−30 … +24; lower stands at the bottom).
 */
export function drawFader(ctx: DotContext, x: number, dB: number, fill: number, top: number, length: number): void {
  x = Math.round(x);
  top = Math.round(top);
  length = Math.max(0, Math.round(length));
  for (let level = FADER_MAX_DB; level >= FADER_MIN_DB; level -= 6) {
    const long = level % 12 === 0;
    const size = long ? 5 : 3;
    const thick = level === 0 ? 2 : 1;
    const colour = level === 0 ? FADER_COLOURS.zero : FADER_COLOURS.tick;
    const y = faderY(level, top, length);
    dot(ctx, x - 8 - size, y, size, thick, colour);
    dot(ctx, x + 9, y, size, thick, colour);
  }
  dot(ctx, x - 1, top, 3, length + 1, FADER_COLOURS.slot);
  // The meter in the slot, in its colours by height: green to −12 dB, orange to −3, red above.
  const lit = Math.round(Math.max(0, Math.min(1, Number.isFinite(fill) ? fill : 0)) * length);
  const bottom = top + length + 1;
  const bands: Array<[number, string]> = [
    [Math.round((length * 48) / 60), meterColour(-60, false)],
    [Math.round((length * 57) / 60), meterColour(-12, false)],
    [length, meterColour(0, false)],
  ];
  let from = 0;
  for (const [to, colour] of bands) {
    const end = Math.min(lit, to);
    if (end > from) dot(ctx, x, bottom - end, 1, end - from, colour);
    from = Math.max(from, to);
  }
  const capY = faderY(dB, top, length);
  const left = x - (CAP_WIDTH - 1) / 2;
  const capTop = capY - (CAP_HEIGHT - 1) / 2;
  dot(ctx, left, capTop, CAP_WIDTH, CAP_HEIGHT, FADER_COLOURS.cap);
  dot(ctx, left, capTop, CAP_WIDTH, 1, FADER_COLOURS.capTop);
  dot(ctx, left, capTop + CAP_HEIGHT - 1, CAP_WIDTH, 1, FADER_COLOURS.capBottom);
  dot(ctx, left, capY, CAP_WIDTH, 1, FADER_COLOURS.capLine);
}
