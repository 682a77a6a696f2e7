// Where the room effects' snow-flakes and presents are at a moment: pure, so
// the world frame, the gallery and the tests agree on every dot. The room is
// 256 × 160 dots; things fall through 176 rows and start again at the top.
export const ROOM_W = 256;
export const ROOM_H = 160;
const FALL = 176;
export const LOOP_MS = 8000;
export const SNOW_FLAKES = 27;
export const GIFT_CELL = 13;

/** Seconds into the effect's 8-second loop; 0 (a still) under reduced motion. */
export function effectTime(now: number, reduced: boolean): number {
  return reduced ? 0 : (((now % LOOP_MS) + LOOP_MS) % LOOP_MS) / 1000;
}

export interface Dot {
  x: number;
  y: number;
  colour: string;
}

const mod = (v: number, m: number): number => ((v % m) + m) % m;

/** The big flake's cross: the axes to 3 dots, the diagonals to 2. */
export const FLAKE: readonly (readonly [number, number])[] = (() => {
  const points: [number, number][] = [];
  for (let e = -3; e <= 3; e++) points.push([e, 0]);
  for (let e = -3; e <= 3; e++) if (e !== 0) points.push([0, e]);
  for (let e = -2; e <= 2; e++) if (e !== 0) points.push([e, e], [e, -e]);
  return points;
})();

const PLUS: readonly (readonly [number, number])[] = [[0, 0], [-1, 0], [1, 0], [0, -1], [0, 1]];

/** Every dot of the snow at t seconds, in room dots, clipped to the room. */
export function snowDots(t: number): Dot[] {
  const dots: Dot[] = [];
  const o = (Math.PI * t) / 4;
  for (let i = 0; i < SNOW_FLAKES; i++) {
    const x0 = (97 * i + 17) % ROOM_W;
    const y0 = (53 * i + 12) % FALL;
    const speed = i % 3 === 1 ? 44 : 22;
    const size = i % 9 === 0 ? 2 : i % 3 === 0 ? 1 : 0;
    const colour = i % 4 === 0 ? "#c7dfea" : "#f8f7e9";
    const sway = Math.sin(o + i) * (3 + (i % 4)) + Math.sin(2 * o + 0.7 * i) * 1.5;
    const x = Math.floor(mod(x0 + sway + ROOM_W, ROOM_W));
    const y = Math.floor(mod(y0 + t * speed, FALL)) - 8;
    let shape: readonly (readonly [number, number])[];
    if (size === 2) {
      const a = 0.21 * i + (i % 2 === 1 ? -o / 4 : o / 4);
      const cos = Math.cos(a);
      const sin = Math.sin(a);
      const seen = new Set<string>();
      const turned: [number, number][] = [];
      for (const [px, py] of FLAKE) {
        const p: [number, number] = [Math.round(px * cos - py * sin), Math.round(px * sin + py * cos)];
        if (!seen.has(`${p[0]},${p[1]}`)) {
          seen.add(`${p[0]},${p[1]}`);
          turned.push(p);
        }
      }
      shape = turned;
    } else shape = size === 1 ? PLUS : [[0, 0]];
    for (const [dx, dy] of shape) {
      const px = x + dx;
      const py = y + dy;
      if (px >= 0 && px < ROOM_W && py >= 0 && py < ROOM_H) dots.push({x: px, y: py, colour});
    }
  }
  return dots;
}

const GIFT_STARTS: readonly (readonly [number, number])[] = [
  [23, 31], [153, 16], [218, 45], [96, 65], [190, 102], [43, 83], [239, 97], [68, 123], [136, 136], [163, 137], [25, 163], [208, 167], [54, 150], [122, 58], [77, 16],
];

export interface Present {
  /** Top-left of its 13 × 13 cell, in room dots (may lie partly outside). */
  x: number;
  y: number;
  /** Sheet column: swaying left, upright, right. */
  frame: 0 | 1 | 2;
  /** Sheet row: which present. */
  kind: number;
}

export function presents(t: number): Present[] {
  return GIFT_STARTS.map(([x0, y0], n) => {
    const speed = n % 5 === 2 ? 44 : 22;
    const drift = 2 + (n % 4);
    const f = Math.sin((t * Math.PI) / 4 + 2.39996 * n);
    return {
      x: Math.round(x0 + f * drift) - 6,
      y: Math.round(mod(y0 + t * speed, FALL)) - 14,
      frame: f < -0.5 ? 0 : f > 0.5 ? 2 : 1,
      kind: n % 3,
    };
  });
}
