// Draws the preparation scene: the room with what is placed so far, puffs,
// the dark before the lights, the member, the tuning notes and the speech
// bubble, 256 × 160 units at scale 2 with smoothing off; and keeps the step
// row, the progress fill and the estimate line beside it.
import {makeCanvas} from "../gfx/canvas";
import type {Catalogue} from "../gfx/catalogue";
import {scenePreview} from "../gfx/objects";
import type {Dolls, FigureImage} from "../doll/figure";
import {FIGURE_H, FIGURE_W} from "../doll/templates";
import type {Look} from "../look/look";
import type {OpeningSound} from "./opening_sound";
import {maskAt, notePlace, PrepModel, puffDots, SCENE_H, SCENE_SCALE, SCENE_W, speechAt, type PrepFrame, type Stage} from "./prep_scene";

const TILE = 16;
const FONT = (size: number): string => `${size}px "Cubic 11", sans-serif`;
const FOOT_ROW = FIGURE_H - 1;

export interface PrepSceneParts {
  /** The row the step labels go in, the progress fill and the estimate line. */
  steps: HTMLElement | null;
  fill: HTMLElement | null;
  estimate: HTMLElement | null;
  dolls: Pick<Dolls<HTMLCanvasElement & FigureImage>, "paperDoll" | "figureHeight">;
  random?: () => number;
}

export interface RoomPrepScene {
  readonly stages: readonly Stage[];
  draw(t: number): PrepFrame;
  stop(): void;
}

export function roomPrepScene(
  canvas: HTMLCanvasElement,
  themeId: string,
  layout: readonly unknown[],
  look: Look,
  isPublic: boolean,
  sound: OpeningSound,
  rows: Catalogue,
  parts: PrepSceneParts,
): RoomPrepScene {
  const doc = canvas.ownerDocument;
  const head = parts.dolls.figureHeight(look);
  const model = new PrepModel(layout, rows, isPublic, sound, parts.random ?? Math.random, head);
  canvas.width = SCENE_W * SCENE_SCALE;
  canvas.height = SCENE_H * SCENE_SCALE;
  const ctx = canvas.getContext("2d");
  const room = makeCanvas(SCENE_W, SCENE_H, doc);
  const labels: HTMLElement[] = [];
  if (parts.steps) {
    parts.steps.replaceChildren();
    for (const s of model.stages) {
      const li = doc.createElement("li");
      li.className = "prep-step";
      li.dataset.stage = s.key;
      li.textContent = s.label;
      labels.push(li);
      parts.steps.appendChild(li);
    }
  }
  let shownStep = -1;
  let shownPercent = -1;
  let shownEstimate = "";

  function bubble(g: CanvasRenderingContext2D, text: string, fx: number, headY: number): void {
    g.font = FONT(8);
    const w = Math.ceil(g.measureText(text).width) + 10;
    const h = 16;
    const x = Math.round(Math.min(SCENE_W - 4 - w, Math.max(4, fx - w / 2)));
    const y = Math.round(Math.max(4, headY - 6 - h));
    g.fillStyle = "#2b2a26";
    g.fillRect(x, y, w, h);
    g.fillStyle = "#fffaf0";
    g.fillRect(x + 1, y + 1, w - 2, h - 2);
    // The tail: a small triangle down toward the head.
    const tx = Math.round(Math.min(x + w - 8, Math.max(x + 4, fx - 2)));
    g.fillStyle = "#2b2a26";
    g.beginPath();
    g.moveTo(tx - 1, y + h - 1);
    g.lineTo(tx + 5, y + h - 1);
    g.lineTo(tx + 2, y + h + 4);
    g.closePath();
    g.fill();
    g.fillStyle = "#fffaf0";
    g.fillRect(tx, y + h - 1, 4, 1);
    g.fillRect(tx + 1, y + h, 2, 2);
    g.fillStyle = "#48483e";
    g.textBaseline = "middle";
    g.textAlign = "left";
    g.fillText(text, x + 5, y + h / 2 + 0.5);
  }

  function mask(g: CanvasRenderingContext2D, t: number): void {
    const m = maskAt(model.stages, t);
    if (m === null) return;
    if (m.alpha < 1 || m.beam === 0) {
      g.fillStyle = `rgba(8,9,12,${m.alpha})`;
      g.fillRect(0, 0, SCENE_W, SCENE_H);
      return;
    }
    const s = m.beam;
    const top = SCENE_H - 64 * s;
    const left = 120 - 40 * s;
    const right = 144 + 40 * s;
    const beam = (): void => {
      g.beginPath();
      g.moveTo(120, SCENE_H);
      g.lineTo(144, SCENE_H);
      g.lineTo(right, top);
      g.lineTo(left, top);
      g.closePath();
    };
    // The dark everywhere but the beam; within it the dark fades upward into the room.
    g.fillStyle = "rgba(8,9,12,1)";
    g.beginPath();
    g.rect(0, 0, SCENE_W, SCENE_H);
    g.moveTo(120, SCENE_H);
    g.lineTo(left, top);
    g.lineTo(right, top);
    g.lineTo(144, SCENE_H);
    g.closePath();
    g.fill("evenodd");
    if (s > 0) {
      const fade = g.createLinearGradient(0, SCENE_H, 0, top);
      fade.addColorStop(0, "rgba(8,9,12,0)");
      fade.addColorStop(1, "rgba(8,9,12,1)");
      beam();
      g.fillStyle = fade;
      g.fill();
      const light = g.createLinearGradient(0, SCENE_H, 0, top);
      light.addColorStop(0, "rgba(255,226,140,0.55)");
      light.addColorStop(1, "rgba(255,226,140,0)");
      beam();
      g.fillStyle = light;
      g.fill();
    }
    g.fillStyle = "#f6e3a1";
    g.fillRect(132 - 12 * s, SCENE_H - 4, 24 * s, 4);
  }

  function draw(t: number): PrepFrame {
    const frame = model.step(t);
    const at = Math.max(0, t);
    if (frame.redraw) {
      scenePreview(room, {theme: themeId, layout: frame.shown.map(({id, x, y}) => ({id, x, y})), lit: [], wallLit: true}, rows);
    }
    if (ctx) {
      ctx.setTransform(SCENE_SCALE, 0, 0, SCENE_SCALE, 0, 0);
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(room, 0, 0, SCENE_W, SCENE_H);
      for (const p of model.puffs) {
        for (const d of puffDots(p, at)) {
          ctx.fillStyle = d.colour;
          ctx.fillRect(d.x, d.y, 4, 4);
        }
      }
      mask(ctx, at);
      const w = model.walker;
      const fx = w.x * TILE;
      const fy = w.y * TILE;
      const figure = parts.dolls.paperDoll(look, w.dir, w.pose, 0);
      ctx.drawImage(figure, Math.round(fx - FIGURE_W / 2), Math.round(fy - FOOT_ROW - w.lift), FIGURE_W, FIGURE_H);
      ctx.font = FONT(10);
      ctx.textAlign = "center";
      ctx.textBaseline = "alphabetic";
      for (const n of model.notes) {
        const p = notePlace(n, at);
        ctx.fillStyle = p.colour;
        ctx.fillText(n.glyph, p.x, p.y);
      }
      const say = speechAt(frame.stage, at);
      if (say !== "") bubble(ctx, say, fx, fy - head);
    }
    // The rows beside the canvas change a few times a scene: touched only then.
    if (frame.index !== shownStep) {
      shownStep = frame.index;
      labels.forEach((li, i) => {
        li.classList.toggle("done", i < frame.index);
        li.classList.toggle("now", i === frame.index);
      });
    }
    const percent = Math.floor(frame.progress * 100);
    if (parts.fill && percent !== shownPercent) {
      shownPercent = percent;
      parts.fill.style.width = `${percent}%`;
    }
    if (parts.estimate && frame.estimate !== shownEstimate) {
      shownEstimate = frame.estimate;
      parts.estimate.textContent = frame.estimate;
    }
    return frame;
  }

  return {stages: model.stages, draw, stop: () => undefined};
}
