// The audio set-up dialogs on the embedded page with the fake host: the
// page's own areas (store, bridge, hints, look, the set-up area) with the
// device panels drawn every frame on a plain canvas the size of a small
// world, its pointer and keys wired as the world page wires them.
import {AREAS, type Scenes} from "../../../src/areas";
import type {AudioSetupArea} from "../../../src/audio-ui/audio_setup_area";
import {loadRoleIcons} from "../../../src/gfx/role_icons";
import {imagesLoaded} from "../../../src/gfx/sprites";
import {createPage} from "../../../src/page";
import {attachDevice, currentDevice, drawPanel, installDevice, openPanel, pageDrawing} from "../../../src/panels/panels";

const win = window as Window & typeof globalThis;
const notices: string[] = [];
const deps = createPage({
  win,
  factories: {
    ...AREAS,
    scenes: () => ({switchScene: () => undefined, releaseWalkKeys: () => undefined}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
  },
});
document.getElementById("boot-screen")?.setAttribute("hidden", "");

export const CANVAS = {width: 800, height: 600};
const canvas = document.createElement("canvas");
canvas.id = "setup-canvas";
const base = Math.max(1, Math.round(window.devicePixelRatio));
canvas.width = CANVAS.width * base;
canvas.height = CANVAS.height * base;
Object.assign(canvas.style, {width: `${CANVAS.width}px`, height: `${CANVAS.height}px`, position: "fixed", left: "0", top: "0"});
document.body.append(canvas);
const ctx = canvas.getContext("2d")!;

installDevice({
  clock: deps.clock,
  stopWalking: () => undefined,
  decorOff: () => undefined,
  decorOnInSpace: () => undefined,
  refreshHall: () => undefined,
  setCursor: (cursor) => void (canvas.style.cursor = cursor),
  noticeShown: () => false,
  dismissNotice: () => undefined,
  ...pageDrawing,
});
attachDevice(canvas, deps.area("keys"), {width: () => CANVAS.width});
const area = deps.area("audioSetup") as AudioSetupArea;
area.register();

let drawn = 0;
function frame(): void {
  ctx.fillStyle = "#e9e3d4";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  drawPanel({ctx, width: CANVAS.width, height: CANVAS.height, base});
  drawn++;
  requestAnimationFrame(frame);
}

const ready = (async () => {
  loadRoleIcons();
  await imagesLoaded();
  await deps.store.connectEngine();
  await document.fonts.load('12px "Cubic 11"');
  requestAnimationFrame(frame);
  return true;
})();

Object.assign(window, {
  __setup: {
    ready,
    notices,
    drawn: () => drawn,
    open: (kind: string) => openPanel(kind),
    dialogs: area.dialogs,
    /**
     * `n` frames of the open dialog, each with new levels on every input (as
     * the engine's meters bring them) and the canvas read back so its drawing
     * is counted: each frame's milliseconds, sorted.
     */
    bench(n: number): number[] {
      const times: number[] = [];
      const state = deps.store.state!;
      const count = (state.input_levels as unknown[]).length;
      for (let i = 0; i < n; i++) {
        state.input_levels = Array.from({length: count}, (_, c) => -60 + ((i * 7 + c * 13) % 60));
        const t = performance.now();
        drawPanel({ctx, width: CANVAS.width, height: CANVAS.height, base});
        ctx.getImageData(0, 0, 1, 1);
        times.push(performance.now() - t);
      }
      return times.sort((a, b) => a - b);
    },
    /** The same frames' layout alone: the dialog drawn into the panel's draw api, nothing painted. */
    layoutBench(n: number): number[] {
      const times: number[] = [];
      const state = deps.store.state!;
      const count = (state.input_levels as unknown[]).length;
      const device = currentDevice()!;
      for (let i = 0; i < n; i++) {
        state.input_levels = Array.from({length: count}, (_, c) => -60 + ((i * 7 + c * 13) % 60));
        const t = performance.now();
        device.layout();
        times.push(performance.now() - t);
      }
      return times.sort((a, b) => a - b);
    },
  },
});
