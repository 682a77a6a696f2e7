// The record bar benchmark's page script (bundled by record_bench.mjs, never
// shipped): the bar built into a pane and refreshed once per frame as the
// sidebar does, its element writes counted by a MutationObserver.
import {RecordModel} from "../src/band/record_model";
import {buildBar, drawBar} from "../src/band/record_view";
import type {Clock} from "../src/core/clock";

const clock: Clock = {now: () => performance.now(), wall: () => Date.now(), setTimeout: () => 0, clearTimeout: () => {}, frame: () => 0, cancelFrame: () => {}};

interface Figures {
  frames: number;
  writes: number;
  p50_us: number;
  p99_us: number;
}

function run(frames: number, recording: () => unknown): Figures {
  const model = new RecordModel({
    clock,
    prototype: () => false,
    recording,
    initialSettings: () => null,
    readSettings: () => Promise.resolve({}),
    saveSettings: () => Promise.resolve({}),
    command: () => Promise.resolve({}),
    pickFolder: () => Promise.resolve(null),
    revealPath: () => Promise.resolve(null),
    notice: () => {},
    roster: () => ({room: "ABC123", own: null, others: [], blocked: []}),
    inRoomScene: () => true,
    panelOpened: () => {},
    panelClosed: () => {},
    changed: () => {},
  });
  const pane = document.createElement("div");
  document.body.appendChild(pane);
  const bar = buildBar(pane, () => {});
  drawBar(bar, model.bar());
  let writes = 0;
  const observer = new MutationObserver((list) => void (writes += list.length));
  observer.observe(pane, {subtree: true, childList: true, characterData: true, attributes: true});
  // Chromium's clock is coarse: each sample is a batch of 100 refreshes.
  const times: number[] = [];
  for (let i = 0; i < frames; i += 100) {
    const t0 = performance.now();
    for (let k = 0; k < 100; k++) drawBar(bar, model.bar());
    times.push((performance.now() - t0) / 100);
  }
  writes += observer.takeRecords().length;
  observer.disconnect();
  pane.remove();
  times.sort((a, b) => a - b);
  const at = (q: number): number => times[Math.min(times.length - 1, Math.floor(q * times.length))]! * 1000;
  return {frames, writes, p50_us: at(0.5), p99_us: at(0.99)};
}

async function bench(frames: number): Promise<Record<string, Figures>> {
  const take = {phase: "recording", seconds: 65, bytes: 12_345_678, folder: "/rec/take", tracks: 5, dropped: 0, own_glitches: 0, error: null};
  let frame = 0;
  const out: Record<string, Figures> = {
    idle: run(frames, () => null),
    recording_same_second: run(frames, () => take),
    // A new state object every frame with the same texts, as the store's reads give.
    recording_new_objects: run(frames, () => ({...take})),
    // One second every 60 frames: only the time's text is written.
    recording_ticking: run(frames, () => ({...take, seconds: 65 + Math.floor(frame++ / 60)})),
  };
  await new Promise((done) => setTimeout(done, 0));
  return out;
}

(window as unknown as {__tvRecordBench: typeof bench}).__tvRecordBench = bench;
