// The product's start with the fake host and window.__sidebar for the room
// sidebar's browser test: a room of N entered as the join flow does, the
// sidebar list of a view, the engine's state changed at will, and a look at
// what the sidebar shows and whether anything in it outgrows its box.
import {AREAS, type AreaFactories} from "../../../src/areas";
import {createPage} from "../../../src/page";
import type {ShowList} from "../../../src/room/view_types";
import type {FakeHost} from "../../fake-host/fake_host";
import {enteredRoom} from "../../fake-host/room_presence";
import type {Json} from "../../fake-host/snapshot";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

let sidebarList: ShowList | null = null;
const factories: AreaFactories = {
  ...AREAS,
  roomRoles: (deps) => {
    const roles = AREAS.roomRoles(deps);
    return {...roles, panels: (role) => ({...roles.panels(role), ...(sidebarList ? {sidebar: sidebarList} : {})})};
  },
};
const deps = createPage({win: window, factories});
deps.area("startup").startPage();

const sidebar = {
  enter(others: Array<{id: number; name: string}>, room: Record<string, Json> = {}): void {
    fake.setState({room: "ABC123", room_id: 42});
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    const relay = (): void => {
      if (fake.snapshot.in_room === true) {
        enteredRoom(fake, others);
        fake.setState({room_state: {...(fake.snapshot.room_state as Record<string, Json>), ...room}});
      } else window.setTimeout(relay, 50);
    };
    window.setTimeout(relay, 100);
  },
  setState: (patch: Record<string, Json>): void => fake.setState(patch),
  setRoom: (patch: Record<string, Json>): void => fake.setState({room_state: {...(fake.snapshot.room_state as Record<string, Json>), ...patch}}),
  setList: (list: ShowList | null): void => void (sidebarList = list),
  roomInfo(reply: Record<string, Json>): void {
    fake.service.on("GET", "/v1/rooms/42", () => reply);
  },
  failCopy(): void {
    fake.host.writeClipboard = () => Promise.reject(new Error("剪貼簿不能用"));
  },
  notice: (): string | null => deps.area("hallNotice").current(),
  look(): string {
    const root = document.getElementById("sidebar")!;
    const visible = (el: Element): boolean => (el as HTMLElement).offsetParent !== null || getComputedStyle(el).position === "fixed";
    const over = Array.from(root.querySelectorAll<HTMLElement>("button, .sb-lcd, #sb-title"))
      .filter((el) => visible(el) && el.scrollWidth > el.clientWidth + 1)
      .map((el) => el.textContent);
    if (root.scrollHeight > root.clientHeight + 1) over.push("#sidebar");
    const conn = document.getElementById("conn-status")!;
    return JSON.stringify({
      scene: deps.area("scenes").world.mode,
      shown: document.body.classList.contains("studio"),
      title: document.getElementById("sb-title")!.textContent,
      titleElements: document.getElementById("sb-title")!.children.length,
      clock: document.getElementById("sb-clock")!.textContent,
      last: document.getElementById("sb-clock")!.classList.contains("last"),
      warning: !document.getElementById("rent-win")!.hidden,
      warningClock: document.getElementById("rent-win-clock")!.textContent,
      conn: ["show", "offline", "long"].filter((c) => conn.classList.contains(c)),
      hidden: Array.from(root.querySelectorAll("[data-sb]")).filter((b) => (b as HTMLElement).hidden).map((b) => b.getAttribute("data-sb")),
      over,
      warnings: fake.sent.filter((c) => c.cmd === "audio.time_warning").length,
    });
  },
};
// The sidebar's and the header's share of each frame (the strip's included,
// handed the band inside the refresh) and the page writes each frame made.
interface FrameRecord {
  ms: number;
  writes: number;
  changed: boolean;
}
const frames: FrameRecord[] = [];
let recording = false;
let changed = false;
const observer = new MutationObserver(() => undefined);
const area = deps.area("roomSidebar");
const header = deps.area("header");
const refresh = area.refreshSidebar.bind(area);
const refreshHeader = header.refreshHeader.bind(header);
let headerMs = 0;
header.refreshHeader = () => {
  const t0 = performance.now();
  refreshHeader();
  headerMs = performance.now() - t0;
};
area.refreshSidebar = (now) => {
  const t0 = performance.now();
  refresh(now);
  const ms = performance.now() - t0;
  if (!recording) return;
  const writes = observer.takeRecords().length;
  // The header ran in the frame before; its time is added to this one's.
  frames.push({ms: ms + headerMs, writes, changed});
  changed = false;
};
const bench = {
  /**
   * `ms` of frames in the room entered: a state event every
   * `everyMs` (the time left and a member's name change; 0: none), merged by
   * the bridge and read by the store's loop.
   */
  async run(ms: number, everyMs: number): Promise<FrameRecord[]> {
    let k = 0;
    const timer =
      everyMs > 0
        ? window.setInterval(() => {
            k += 1;
            const room = fake.snapshot.room_state as Record<string, Json>;
            const list = (room.members as Array<Record<string, Json>>).map((m) => (m.id === 2 ? {...m, name: `阿凱${k % 2}`} : m));
            fake.setState({room_state: {...room, members: list, remaining_s: 3600 - k}});
            changed = true;
          }, everyMs)
        : null;
    frames.length = 0;
    observer.observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});
    recording = true;
    await new Promise((done) => window.setTimeout(done, ms));
    recording = false;
    observer.disconnect();
    if (timer !== null) window.clearInterval(timer);
    return frames.slice();
  },
};
Object.defineProperty(window, "__sidebarBench", {value: bench, writable: false, configurable: false});

Object.defineProperty(window, "__sidebar", {value: sidebar, writable: false, configurable: false});
