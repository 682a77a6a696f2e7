// The page's one device module: the open panel, the calls the rest of the
// page makes (open, close, draw each frame), and its wiring to the world
// canvas's pointer and to the key-capture order as module "device".
import type {KeyCapture} from "../world/key_capture";
import {drawText, shorten, textWidth, setTextOffset} from "../gfx/text";
import {drawRoleIcon} from "../gfx/role_icons";
import {Device, type DeviceDeps, type PanelContext, type PanelTarget} from "./device";

export {registerPanel, type DevicePanel, type PanelApi, type ValueControl, type PressControl} from "./device";

/** The text and icon drawing of the page (the dot font, the built role icons). */
export const pageDrawing: Pick<DeviceDeps, "text" | "textWidth" | "shorten" | "icon"> = {
  text(ctx, base, text, x, y, options) {
    // Panel texts sit on the canvas itself, not in the scrolled world.
    setTextOffset(0, 0);
    drawText(ctx as never, base, text, x, y, {color: options.color, scale: options.scale, align: options.align, outline: options.outline ?? null, round: options.round});
  },
  textWidth: (text, scale) => textWidth(text, scale),
  shorten: (text, maxWidth, scale) => shorten(text, maxWidth, scale),
  icon(ctx, instrument, x, y, scale) {
    drawRoleIcon(ctx as unknown as CanvasRenderingContext2D, instrument, x, y, scale);
  },
};

let device: Device | null = null;

/** Sets the module up once the page has its clock and world; returns it for tests. */
export function installDevice(deps: DeviceDeps): Device {
  device = new Device(deps);
  return device;
}

export function currentDevice(): Device | null {
  return device;
}

/** Opens a registered kind (closing any open panel first); false for any other. */
export function openPanel(kind: string): boolean {
  return device?.open(kind) ?? false;
}

export function closePanel(): void {
  device?.close();
}

/** The open panel's kind, or null. */
export function openPanelKind(): string | null {
  return device?.kind ?? null;
}

/** True while the open panel is drawn by its own HTML. */
export function panelIsExternal(): boolean {
  return device?.panel()?.external === true;
}

/** The frame renderer's last step: the open canvas panel over the world. */
export function drawPanel(target: PanelTarget): void {
  device?.draw(target);
}

/** The world canvas's units per CSS pixel, as drawPanel was given them. */
export interface CanvasUnits {
  /** Canvas units across the canvas (its CSS width at the world's scale). */
  width(): number;
}

/**
 * Pointer and keys: the pointer on `canvas` (only while a canvas panel is
 * open), the keys through the capture order. Returns the function that
 * removes it all.
 */
export function attachDevice(canvas: HTMLCanvasElement, capture: KeyCapture, units: CanvasUnits): () => void {
  const toPanel = (event: MouseEvent): [number, number] => {
    const rect = canvas.getBoundingClientRect();
    const k = rect.width > 0 ? units.width() / rect.width : 1;
    return device!.toPanel((event.clientX - rect.left) * k, (event.clientY - rect.top) * k);
  };
  const active = (): boolean => device !== null && device.kind !== null && !panelIsExternal();
  const down = (event: MouseEvent): void => {
    if (!active() || event.button !== 0) return;
    device!.pointerDown(...toPanel(event));
  };
  const move = (event: MouseEvent): void => {
    if (active()) device!.pointerMove(...toPanel(event));
  };
  const up = (): void => {
    if (active()) device!.pointerUp();
  };
  const double = (event: MouseEvent): void => {
    if (active()) device!.doubleClick(...toPanel(event));
  };
  const wheel = (event: WheelEvent): void => {
    if (!active()) return;
    if (device!.wheel(...toPanel(event), event.deltaY)) event.preventDefault();
  };
  canvas.addEventListener("mousedown", down);
  canvas.addEventListener("dblclick", double);
  canvas.addEventListener("wheel", wheel, {passive: false});
  // Moves and releases outside the canvas still end a drag.
  window.addEventListener("mousemove", move);
  window.addEventListener("mouseup", up);
  const removeKey = capture.onCaptureKey("device", "keydown", (event) => device?.key(event));
  return () => {
    canvas.removeEventListener("mousedown", down);
    canvas.removeEventListener("dblclick", double);
    canvas.removeEventListener("wheel", wheel);
    window.removeEventListener("mousemove", move);
    window.removeEventListener("mouseup", up);
    removeKey();
  };
}

export type {PanelContext, PanelTarget, DeviceDeps};
