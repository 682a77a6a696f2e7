// The backing player benchmark's page script (bundled by backing_bench.mjs,
// never shipped): the player built into a pane and drawn once per frame as
// the sidebar does, each frame after a state merge (a new state object), its
// element writes counted by a MutationObserver; and the machine's sprite asked
// every frame while its play head moves.
import {BackingModel} from "../src/band/backing_flow";
import {TrackClock, readSharedPgm, shownTrack} from "../src/band/backing_model";
import {playerView} from "../src/band/backing_player";
import {buildPlayer, drawPlayer} from "../src/band/backing_view";
import {machineSpriteKey} from "../src/band/backing_model";
import {paintBacking} from "../src/gfx/state_sprites";
import type {Clock} from "../src/core/clock";

let now = 0;
const clock: Clock = {now: () => now, wall: () => Date.now(), setTimeout: () => 0, clearTimeout: () => {}, frame: () => 0, cancelFrame: () => {}};

interface Figures {
  frames: number;
  writes: number;
  p50_us: number;
  p99_us: number;
}

const pct = (times: number[], q: number): number => {
  times.sort((a, b) => a - b);
  return times[Math.min(times.length - 1, Math.floor(q * times.length))]! * 1000;
};

function runPlayer(frames: number, state: (frame: number) => Record<string, unknown>, youtube: (model: BackingModel, frame: number) => void = () => {}): Figures {
  let current: Record<string, unknown> = state(0);
  const fail = (): Promise<never> => Promise.reject(new Error("bench"));
  const model = new BackingModel({
    clock,
    native: () => true,
    engineState: () => current,
    control: fail,
    pickAudioFile: fail,
    loadFile: fail,
    youtubeStatus: fail,
    youtubeInstall: fail,
    youtubeFetch: fail,
    apiCall: fail,
    report: () => {},
    notice: () => {},
    roomId: () => 42,
    account: () => "acct-1",
    youtubeAvailable: () => true,
    openFileInput: () => {},
    changed: () => {},
  });
  const pane = document.createElement("div");
  pane.style.width = "284px";
  document.body.appendChild(pane);
  const el = buildPlayer(document);
  pane.appendChild(el.root);
  const trackClock = new TrackClock();
  const draw = (): void => {
    const room = current.room_state as {pgm?: unknown; you?: number};
    const track = shownTrack(readSharedPgm(room.pgm), model.pgm(), room.you ?? null, trackClock, now);
    const yt = model.youtube;
    drawPlayer(
      el,
      playerView({
        track,
        ownerName: "小鼓手阿二",
        own: model.pgm(),
        hidden: false,
        youtube: {available: true, phase: yt.phase, done: yt.done, total: yt.total, error: yt.error, label: yt.label, url: yt.url, mb: yt.mb},
        busy: model.busy(),
        locked: model.locked(),
        editing: true,
        menuOpen: false,
        dragging: null,
      }),
    );
  };
  draw();
  let writes = 0;
  const observer = new MutationObserver((list) => void (writes += list.length));
  observer.observe(pane, {subtree: true, childList: true, characterData: true, attributes: true});
  // Chromium's clock is coarse: each sample is a batch of 20 frames.
  const times: number[] = [];
  for (let i = 0; i < frames; i += 20) {
    const t0 = performance.now();
    for (let k = 0; k < 20; k++) {
      const frame = i + k;
      now += 1000 / 60;
      current = state(frame);
      youtube(model, frame);
      draw();
    }
    times.push((performance.now() - t0) / 20);
  }
  writes += observer.takeRecords().length;
  observer.disconnect();
  pane.remove();
  return {frames, writes, p50_us: pct(times, 0.5), p99_us: pct(times, 0.99)};
}

function runSprite(frames: number): Figures {
  const painted = new Set<string>();
  const times: number[] = [];
  let writes = 0;
  for (let frame = 0; frame < frames; frame++) {
    const pgm = {music: "歌", source: "file" as const, playing: true, positionS: (frame / frames) * 200, lengthS: 200, loading: null, error: null, pending: null};
    const t0 = performance.now();
    const key = machineSpriteKey(pgm);
    if (!painted.has(key)) {
      painted.add(key);
      writes++;
      const head = key.split("-")[3]!;
      paintBacking(key, {file: true, playing: true, head: head === "x" ? null : Number(head) - 7});
    }
    times.push(performance.now() - t0);
  }
  return {frames, writes, p50_us: pct(times, 0.5), p99_us: pct(times, 0.99)};
}

async function bench(frames: number): Promise<Record<string, Figures>> {
  const room = (pgm: Record<string, unknown> | null): Record<string, unknown> => ({you: 1, members: [{id: 1}, {id: 2, name: "小鼓手阿二"}], ...(pgm ? {pgm} : {})});
  const own = {music: "慢歌.mp3", source: "file", playing: true, position_s: 30, length_s: 200, loading: null, error: null, pending: {music: "下一首", source: "youtube"}, song_id: 1};
  const out: Record<string, Figures> = {
    // The own song, the same texts in a new state object each frame.
    own_same: runPlayer(frames, () => ({pgm: {...own}, room_state: room(null)})),
    // Another member's song moving on between its reports: the time once a second.
    shared_playing: runPlayer(frames, () => ({pgm: {...own, music: ""}, room_state: room({owner: 2, song_id: 5, music: "Bossa", source: "youtube", playing: true, position_s: 10, length_s: 241})})),
    // A download's progress event every 6 frames.
    downloading: runPlayer(
      frames,
      () => ({pgm: {...own}, room_state: room(null)}),
      (model, frame) => {
        if (frame === 0) Object.assign(model.youtube, {phase: "video", busy: true, url: "https://youtu.be/aaaaaaaaaaa"});
        if (frame % 6 === 0) model.progress({stage: "video", done: frame * 1000, total: frames * 1000});
      },
    ),
    machine_sprite: runSprite(frames),
  };
  await new Promise((done) => setTimeout(done, 0));
  return out;
}

(window as unknown as {__tvBackingBench: typeof bench}).__tvBackingBench = bench;
