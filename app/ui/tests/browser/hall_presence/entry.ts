// The hall's presence pieces on the embedded page with the fake host, in a
// small hall of the hall's classes (the hall page itself is not drawn here):
// the tabs the tips point at, the toolbar with the instrument button and its
// picker, the audio line and the meter, and a row of every line icon.
import {AREAS, type HallIconName, type Scenes} from "../../../src/areas";
import type {BootArea} from "../../../src/screens/boot_area";
import {HALL_ICON_NAMES} from "../../../src/hall/icons";
import {createPage} from "../../../src/page";

const win = window as Window & typeof globalThis;
const notices: string[] = [];
const poll = {checked: true, state: {mode: "dev_account", signed_in: true}};
const deps = createPage({
  win,
  factories: {
    ...AREAS,
    boot: () => ({poll}) as unknown as BootArea,
    scenes: () => ({switchScene: () => undefined, releaseWalkKeys: () => undefined}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
  },
});
document.getElementById("boot-screen")?.setAttribute("hidden", "");
const presence = deps.area("hallPresence");

function el(tag: string, className: string, text = "", attrs: Record<string, string> = {}): HTMLElement {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

function action(name: string, icon: HallIconName, label: string): HTMLElement {
  const button = el("button", "hl-button hall-action", "", {"data-hall": name, type: "button"});
  presence.setHallAction(button, icon, label);
  return button;
}

const root = el("div", "", "", {id: "hall"});
root.style.cssText = "font-size: 18px; padding: 0;";
const tabs = el("nav", "hall-tabs");
tabs.style.cssText = "display: flex; gap: 8px; padding: 10px 16px; background: #f2eddf; border-bottom: 1px solid #c8bfaa; align-items: center;";
tabs.append(
  el("span", "hall-logo", "Tova Lune"),
  el("button", "hl-button selected", "大廳", {"data-hall": "tab-hall"}),
  el("button", "hl-button", "衣櫃", {"data-hall": "wardrobe"}),
  el("button", "hl-button", "錄音介面設定", {"data-hall": "setup"}),
  el("button", "hl-button", "信箱", {"data-hall": "inbox"}),
  el("button", "hl-button", "譜架", {"data-hall": "realbook"}),
  el("button", "hl-button", "說明", {"data-hall": "help"}),
);
for (const b of tabs.querySelectorAll("button")) (b as HTMLElement).style.padding = "6px 12px";
const toolbar = el("div", "hall-toolbar hl-toolbar");
toolbar.style.cssText = "display: flex; flex-wrap: wrap; gap: 10px; align-items: center; margin: 16px; padding: 14px 16px;";
const inst = el("span", "hall-inst");
inst.style.cssText = "display: inline-flex; gap: 6px; align-items: center;";
const instButton = action("instrument", "guitar", "換樂器");
const instAnchor = el("span", "hall-inst-anchor");
instAnchor.append(instButton);
toolbar.append(el("b", "hall-name", "阿凱"), inst, action("wardrobe", "shirt", "衣櫃"), instAnchor, action("decorate", "sofa", "布置我的空間"), action("open", "plus", "開房"), action("join", "invite-code", "輸入邀請碼"), action("users-toggle", "users", "找 Jam 咖"));
for (const b of toolbar.querySelectorAll("button")) Object.assign((b as HTMLElement).style, {display: "inline-flex", gap: "6px", alignItems: "center", padding: "6px 12px"});
const rooms = el("section", "hall-rooms");
rooms.style.cssText = "margin: 0 16px; display: grid; gap: 10px;";
const audio = el("div", "hall-audio");
audio.style.cssText = "display: flex; gap: 12px; align-items: center;";
const device = el("span", "hall-device");
const latency = el("span", "hall-latency");
const meter = presence.meterCells();
audio.append(device, latency, meter);
const icons = el("div", "hall-icon-row");
icons.style.cssText = "display: flex; gap: 14px; color: #48483e;";
for (const name of HALL_ICON_NAMES) icons.append(presence.hallIcon(name));
rooms.append(el("h2", "", "♫ 練團街"), audio, icons);
root.append(tabs, toolbar, rooms);
document.body.append(root);
document.body.classList.add("hall");
deps.area("hallDialogs").state.el = root;

deps.area("keys").onCaptureKey("hall", "keydown", (event) => {
  if (presence.instrumentPickerKey(event)) event.stopImmediatePropagation();
});
root.addEventListener("click", (event) => {
  const target = (event.target as Element).closest("[data-hall]");
  if (target?.getAttribute("data-hall") === "instrument") presence.toggleInstrumentPicker();
});

function draw(): void {
  const state = deps.store.state;
  presence.showHallInstrument(inst, deps.area("look").currentLook().instrument ?? "");
  device.textContent = presence.deviceLine(state ?? {});
  latency.textContent = presence.latencyText(state ?? {});
  presence.updateMeter(meter, presence.inputLevel(state ?? {}));
  presence.renderHallTips();
}

const ready = (async () => {
  await deps.store.connectEngine();
  await document.fonts.ready;
  presence.enterHall();
  draw();
  deps.store.onStateChange(() => draw());
  return true;
})();

Object.assign(window, {
  __presence: {
    ready,
    draw,
    notices,
    /** Each icon's drawn box in its own 24 × 24 units. */
    iconBoxes: () =>
      [...document.querySelectorAll<SVGSVGElement>(".hall-icon-row .hall-icon")].map((svg) => {
        const box = (svg.querySelector("path") as SVGPathElement).getBBox();
        return {name: svg.dataset.icon, x: box.x, y: box.y, right: box.x + box.width, bottom: box.y + box.height, paths: svg.querySelectorAll("path").length};
      }),
  },
});
