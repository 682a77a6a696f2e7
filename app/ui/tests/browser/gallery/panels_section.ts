// The gallery's panels section: every role icon and network icon at ×1 and
// ×3 (and as the HTML canvas a roster would show), and a test device panel over a plain canvas
// the size of a small world, with a grabbed knob, a fader, buttons, an LCD and
// a tooltip, for a person to judge and for the browser test to probe.
import {drawNetworkIcon, drawRoleIcon, loadRoleIcons, networkIcon, roleIcon} from "../../../src/gfx/role_icons";
import {imagesLoaded} from "../../../src/gfx/sprites";
import {registerPanel, type Device, type ValueControl} from "../../../src/panels/device";
import {attachDevice, drawPanel, installDevice, openPanel, pageDrawing} from "../../../src/panels/panels";
import {createKeyCapture} from "../../../src/world/key_capture";
import {systemClock} from "../../../src/core/clock";
import {drawText} from "../../../src/gfx/text";
import {drawNoticeBox} from "../../../src/world/notice_box";

export const ROLE_KEYS = ["audience", "d", "b", "eg", "ag", "k", "v", "w", "s", "o", "unknown"] as const;
export const NETWORK_KINDS = ["wired", "wifi", "mobile", "hotspot"] as const;
export const WORLD_FLOOR = "#e9e3d4";
export const PANEL_CANVAS = {width: 800, height: 600};

export async function roleIconsSection(doc: Document): Promise<HTMLElement> {
  loadRoleIcons();
  await imagesLoaded();
  const row = doc.createElement("div");
  row.className = "objects-row";
  const big = doc.createElement("canvas");
  big.id = "role-icons-x3";
  big.width = (ROLE_KEYS.length + NETWORK_KINDS.length) * 42;
  big.height = 60;
  const ctx = big.getContext("2d")!;
  ROLE_KEYS.forEach((key, i) => {
    drawRoleIcon(ctx, key, i * 42 + 3, 3, 3);
    drawRoleIcon(ctx, key, i * 42 + 15, 44, 1);
  });
  NETWORK_KINDS.forEach((kind, n) => {
    const i = ROLE_KEYS.length + n;
    drawNetworkIcon(ctx, kind, i * 42 + 3, 3, 3);
    drawNetworkIcon(ctx, kind, i * 42 + 15, 44, 1);
  });
  row.append(big);
  // The HTML form: one canvas per key, as rosters and tags take them.
  for (const key of ROLE_KEYS) {
    const c = roleIcon(key);
    c.title = key;
    c.style.width = "24px";
    row.append(c);
  }
  for (const kind of NETWORK_KINDS) {
    const c = networkIcon(kind)!;
    c.title = `net-${kind}`;
    c.style.width = "24px";
    row.append(c);
  }
  return row;
}

function knob(id: string, x: number, y: number, w: number, h: number, extra: Partial<ValueControl>, store: Record<string, number>): ValueControl {
  return {
    id,
    x,
    y,
    w,
    h,
    min: 0,
    max: 100,
    step: 1,
    get: () => store[id] ?? 0,
    set: (v) => {
      store[id] = v;
    },
    ...extra,
  };
}

/**
 * The test panel over a plain canvas, as the page wires it: the page's device
 * module, the canvas's pointer and the key-capture order, redrawn every frame.
 */
export function panelSection(doc: Document): PanelSection {
  // A second drawing of the gallery (a late font) keeps the one panel and its listeners.
  made ??= makePanelSection(doc);
  return made;
}

interface PanelSection {
  canvas: HTMLCanvasElement;
  device: Device;
  values: Record<string, number>;
}
let made: PanelSection | undefined;

function makePanelSection(doc: Document): PanelSection {
  const values: Record<string, number> = {tempo: 120, level: 64};
  let on = true;
  registerPanel("gallery-test", {
    title: "測試面板",
    subtitle: "Device panel",
    hint: "方向鍵移動 · 空白鍵抓住 · Esc 關閉",
    initialFocus: () => "tempo",
    draw(api) {
      const tempo = api.value(knob("tempo", 24, 40, 40, 40, {min: 40, max: 240, fmt: (v) => `${v} BPM`, lazy: true}, values));
      api.fill(24, 40, 40, 40, "#3a3d46");
      api.fill(42, 44, 4, 16, "#ffcc33");
      api.text(String(tempo), 44, 96, {color: "#f0f0f0"});
      api.lcd(80, 40, 80, 24);
      api.text(`${tempo} BPM`, 120, 56, {color: "#14151a", maxW: 76});
      const level = api.value(knob("level", 80, 80, 150, 8, {drag: "hfader", fmt: (v) => `${v}%`}, values));
      api.fill(80, 83, 150, 2, "#14151a");
      api.fill(80 + Math.round((level / 100) * 146), 78, 4, 12, "#b8bec9");
      api.press({id: "on", x: 80, y: 104, w: 40, h: 16, onPress: () => (on = !on)});
      api.button(80, 104, 40, 16, on, "#4f8b50", "#48483e");
      api.text("開", 100, 116, {color: "#f0f0f0"});
      api.press({id: "off", x: 130, y: 104, w: 40, h: 16, onPress: () => undefined});
      api.button(130, 104, 40, 16, false, "#d6453d", "#48483e");
      api.icon("d", 190, 100, 2);
      api.icon("v", 210, 130, 1);
      api.icon("k", 24, 130, 1);
      api.text("蓋掉", 40, 140, {color: "#f0f0f0"});
      api.cover(20, 126, 40, 20);
    },
  });
  const clock = systemClock(window);
  const device = installDevice({
    clock,
    stopWalking: () => undefined,
    decorOff: () => undefined,
    decorOnInSpace: () => undefined,
    refreshHall: () => undefined,
    setCursor: (cursor) => {
      canvas.style.cursor = cursor;
    },
    noticeShown: () => false,
    dismissNotice: () => undefined,
    ...pageDrawing,
  });
  const canvas = doc.createElement("canvas");
  canvas.id = "panel-canvas";
  // As the world canvas: its units are CSS pixels, its backing store has the display's dots.
  const base = Math.max(1, Math.round(window.devicePixelRatio));
  const {width, height} = PANEL_CANVAS;
  canvas.width = width * base;
  canvas.height = height * base;
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  const ctx = canvas.getContext("2d")!;
  const frame = (): void => {
    ctx.fillStyle = WORLD_FLOOR;
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    drawText(ctx, base, "世界 (world)", 20, 30, {color: "#222", scale: 2});
    drawPanel({ctx, width, height, base});
  };
  openPanel("gallery-test");
  // The grabbed focus shows solid and the tooltip with it, whatever the blink.
  device.grabbed = true;
  frame();
  attachDevice(canvas, createKeyCapture(window, clock), {width: () => width});
  const loop = (): void => {
    frame();
    requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
  return {canvas, device, values};
}

/** The notice box alone over a plain canvas. */
export function noticeSection(doc: Document): HTMLCanvasElement {
  const canvas = doc.createElement("canvas");
  canvas.id = "notice-canvas";
  canvas.width = 640;
  canvas.height = 240;
  const ctx = canvas.getContext("2d")!;
  ctx.fillStyle = WORLD_FLOOR;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  drawNoticeBox(ctx, canvas.width, canvas.height, 1, "阿明:嗨!要一起練團嗎?這是一段比較長的提示文字,用來看看 wrapText 會不會在適當的地方換行,並且保留 ASCII words 完整。");
  return canvas;
}
