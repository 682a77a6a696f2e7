// The mixer's small drawings and value texts, shared by the strip's tracks,
// its effect pop-up and the world's level bars.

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

/** A knob of `radius` dots centred on (cx, cy); `value` −1 … +1 turns its pointer ±135°. */
export function drawKnob(_ctx: CanvasRenderingContext2D, _cx: number, _cy: number, _value: number, _atCentre: boolean, _radius = 6): void {
  // Drawn by the mixer model's drawing (its own change).
}

/** A fader of `length` dots from `top` at column `x`, its cap at `dB` (−30 … +24); `fill` is the meter's. */
export function drawFader(_ctx: CanvasRenderingContext2D, _x: number, _dB: number, _fill: number, _top: number, _length: number): void {
  // Drawn by the mixer model's drawing (its own change).
}
