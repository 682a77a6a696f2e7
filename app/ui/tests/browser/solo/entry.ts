// The product's start with the fake host, and window.__solo for the solo
// queue's browser test: room 42 entered as member 2, a player, beside three
// more players standing on the map, with a relay that keeps a solo queue. The
// strip's head gets the entry button the head controls give it. The
// benchmark's timing: each animation frame's whole run, and the solo hooks'
// share of it (pool, beam and labels), kept while it records.
import {start} from "../../../src/start";
import type {FakeHost} from "../../fake-host/fake_host";
import type {Json} from "../../fake-host/snapshot";
import {setQueue, type SoloQueue} from "../../fake-host/solo_commands";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

const frameMs: number[] = [];
const soloMs: number[] = [];
let soloNow = 0;
/** Each hook's total while recording. */
const hookMs: Record<string, number> = {};
let recording = false;
const raf = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (fn) =>
  raf((t) => {
    const t0 = performance.now();
    soloNow = 0;
    fn(t);
    if (recording) {
      frameMs.push(performance.now() - t0);
      soloMs.push(soloNow);
    }
  });

const deps = start(window)!;

const soloArea = deps.area("solo") as unknown as Record<string, (...args: unknown[]) => unknown>;
for (const hook of ["drawSoloPool", "soloBeamRow", "drawSoloBeam", "drawSoloTag"]) {
  const inner = soloArea[hook]!.bind(soloArea);
  soloArea[hook] = (...args: unknown[]) => {
    const t0 = performance.now();
    const out = inner(...args);
    const took = performance.now() - t0;
    soloNow += took;
    if (recording) hookMs[hook] = (hookMs[hook] ?? 0) + took;
    return out;
  };
}

export interface Player {
  id: number;
  name: string;
  x: number;
  y: number;
}

const api = {
  /** In room 42 as member 2 (at 4, 6), `others` on stage beside; the queue as `queue`. */
  enter(others: Player[], queue: SoloQueue): void {
    fake.setState({room: "ABC123", room_id: 42, connection: "online"});
    fake.service.openRoom(42, "KQ7RTB", "acct-host");
    deps.area("roomEntry").enterRoom({create: false, from: "card", seat: "player"});
    const members: Json[] = [{id: 2, name: "阿明", account: `acct-${fake.member}`, at: {x: 4, y: 6, d: "down"}}];
    for (const p of others) members.push({id: p.id, name: p.name, account: p.id === 1 ? "acct-host" : `acct-other-${p.id}`, at: {x: p.x, y: p.y, d: "down"}});
    const relay = (): void => {
      if (fake.snapshot.in_room !== true) {
        window.setTimeout(relay, 50);
        return;
      }
      fake.setState({
        room_state: {capacity: 5, host: 1, members, metronome: {accents: 0, beats: 4, bpm: 120, on: false, restart: 0, subdivision: 1}, remaining_s: 3600, you: 2},
      });
      setQueue(fake, queue);
    };
    window.setTimeout(relay, 100);
  },
  scene: (): string => deps.area("scenes").world.mode,
  /** The head's entry where the strip's head does not show one: pressing it opens the pop-up. */
  addEntry(): void {
    if (document.querySelector(".mix-strip-solo")) return;
    const controls = document.querySelector("#mixer-strip .mx-controls")!;
    const entry = document.createElement("button");
    entry.type = "button";
    entry.className = "mix-strip-solo";
    entry.addEventListener("click", () => {
      const solo = deps.area("solo");
      if (solo.soloPopupOpen()) solo.toggleSoloPopup(false);
      else solo.openSoloPopup(entry);
    });
    controls.append(entry);
  },
  setQueue: (queue: SoloQueue): void => setQueue(fake, queue),
  asked: (): Array<{action: string; of?: number}> => [...fake.solo.asked],
  /** Frames for `ms` while the others walk about (a moves event every 150 ms), sorted. */
  async bench(ms: number): Promise<{frames: number[]; solo: number[]; hooks: Record<string, number>}> {
    const others = ((fake.snapshot.room_state as Record<string, Json>).members as Array<Record<string, Json>>).filter((m) => m.id !== 2);
    let k = 0;
    const timer = window.setInterval(() => {
      k += 1;
      others.forEach((m, i) => (fake.moves[String(m.id)] = {x: 3 + ((i * 3 + k) % 10), y: 6 + ((i + k) % 3), d: k % 2 ? "left" : "down"}));
      fake.send.moves(fake.moves);
    }, 150);
    frameMs.length = 0;
    soloMs.length = 0;
    for (const k of Object.keys(hookMs)) delete hookMs[k];
    recording = true;
    await new Promise((done) => window.setTimeout(done, ms));
    recording = false;
    window.clearInterval(timer);
    const sorted = (list: number[]) => [...list].sort((a, b) => a - b);
    return {frames: sorted(frameMs), solo: sorted(soloMs), hooks: {...hookMs}};
  },
  /** The queue's version the page's store holds. */
  seen: (): number | null => {
    const solo = (deps.store.state?.room_state as {solo?: {v?: number}} | undefined)?.solo;
    return typeof solo?.v === "number" ? solo.v : null;
  },
  popupName: (): string => deps.area("mixer").mixerPopupOpen(),
  /** Where a member's figure stands on the canvas, in CSS px: the middle of its cell, at its feet. */
  feet(id: number): {x: number; y: number} | null {
    const world = deps.area("scenes").world;
    const actor = id === 2 ? world.player : world.others.find((a) => a.id === id);
    if (!actor) return null;
    const box = deps.area("scenes").cellBox(actor.x, actor.y);
    if (!box) return null;
    const r = document.getElementById("game")!.getBoundingClientRect();
    const k = r.width / (document.getElementById("game") as HTMLCanvasElement).width;
    return {x: r.left + (box.x + box.size / 2) * k, y: r.top + (box.y + box.size) * k};
  },
};
Object.defineProperty(window, "__solo", {value: api, writable: false, configurable: false});
