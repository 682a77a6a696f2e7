// The preparation scene's model and its opening sound on fake timers: the
// stages and their timing, the bar and the estimate, the cues (none for a
// scene joined late), the walk, the tuning notes from an injected random
// source, the loop on a stand-in audio context, and a sound that cannot play.
import {describe, expect, it} from "vitest";
import type {Catalogue, CatalogueItem} from "../../src/gfx/catalogue";
import {createStorage} from "../../src/core/storage";
import {bassAt, melodyAt, openingSound, SOUND_KEY, type AudioContextLike} from "../../src/hall/opening_sound";
import {PREP_SECONDS, PrepModel, prepEstimate, prepProgress, prepStages, stageTarget} from "../../src/hall/prep_scene";
import {FakeClock, settle} from "../support/fake_clock";

const row = (id: string, layer: CatalogueItem["layer"], cat: string, sw = 32): CatalogueItem =>
  ({id, name: id, cat, img: id, sx: 0, sy: 0, sw, sh: 32, layer, d: 1}) as CatalogueItem;

const ROWS: Catalogue = new Map(
  [row("rug", "rug", "地毯", 64), row("poster", "wall", "牆飾"), row("guitar", "floor", "樂器", 16), row("drums", "floor", "樂器"), row("sofa", "floor", "家具")].map((r) => [r.id, r]),
);

function memoryStorage() {
  const data = new Map<string, string>();
  return createStorage(() => ({
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  }) as unknown as Storage);
}

/** A sound that only notes which effects were asked for. */
function cueLog() {
  const cues: string[] = [];
  const sound = {
    door: () => void cues.push("door"),
    lights: () => void cues.push("lights"),
    ready: () => void cues.push("ready"),
    thud: () => void cues.push("thud"),
    pop: (n: number) => void cues.push(`pop${n}`),
    tune: (n: number) => void cues.push(`tune${n}`),
  };
  return {cues, sound};
}

const round = (v: number) => Math.round(v * 1000) / 1000;

describe("the preparation scene's stages", () => {
  it.each([
    {name: "no placements: the fixed stages stretch to 45 s", layout: [], keys: ["door", "lights", "tune", "wait"], durs: [5, 5, 5, 4].map((d) => (d * 45) / 19)},
    {
      name: "one kind (unknown ids and bad entries ignored): one furniture stage with all 26 s",
      layout: [{id: "drums", x: 7, y: 5}, {id: "guitar", x: 3, y: 6}, {id: "nothing", x: 1, y: 1}, {id: "guitar", x: 2, y: 5}, null, {id: "drums", x: "a", y: 1}],
      keys: ["door", "lights", "gear", "tune", "wait"],
      durs: [5, 5, 26, 5, 4],
    },
    {
      name: "four kinds: the small ones get the 3 s floor, the rest shares what is left",
      layout: [
        {id: "rug", x: 6, y: 7},
        {id: "poster", x: 2, y: 3},
        {id: "sofa", x: 12, y: 8},
        ...Array.from({length: 10}, (_, i) => ({id: "guitar", x: i, y: 6})),
      ],
      keys: ["door", "lights", "rug", "wall", "gear", "furniture", "tune", "wait"],
      durs: [5, 5, 3, 3, 17, 3, 5, 4],
    },
  ])("$name", ({layout, keys, durs}) => {
    const stages = prepStages(layout, ROWS, false);
    expect(stages.map((s) => s.key)).toEqual(keys);
    expect(stages.map((s) => round(s.dur))).toEqual(durs.map(round));
    let at = 0;
    for (const s of stages) {
      expect(round(s.start)).toBe(round(at));
      at += s.dur;
      // Each placement shows in the middle of its share of the stage.
      s.items.forEach((item, i) => expect(round(item.when)).toBe(round(s.start + (s.dur * (i + 0.5)) / s.items.length)));
    }
    expect(round(at)).toBe(PREP_SECONDS);
  });

  it("orders a stage's placements by row, then column; the last stage's words follow the room's kind", () => {
    const layout = [{id: "drums", x: 7, y: 5}, {id: "guitar", x: 3, y: 6}, {id: "guitar", x: 2, y: 5}];
    expect(prepStages(layout, ROWS, false)[2]!.items.map((i) => [i.x, i.y])).toEqual([[2, 5], [7, 5], [3, 6]]);
    expect(prepStages([], ROWS, true).at(-1)!.say).toBe("好了！叫團員進來吧");
    expect(prepStages([], ROWS, false).at(-1)!.say).toBe("好了！邀請碼丟給團員吧");
  });

  it.each([
    [0, 0, "大約還要 45 秒"],
    [20, 0.95 * (20 / 45), "大約還要 25 秒"],
    [39.5, 0.95 * (39.5 / 45), "大約還要 6 秒"],
    [40, 0.95 * (40 / 45), "快好了…"],
    [44.9, 0.95 * (44.9 / 45), "快好了…"],
    [45, 0.95, "快好了…"],
    [300, 0.95, "快好了…"],
    [-3, 0, "大約還要 45 秒"],
  ])("at %s s the bar is at %s and the estimate reads %s", (t, progress, estimate) => {
    expect(round(prepProgress(t))).toBe(round(progress));
    expect(prepEstimate(t)).toBe(estimate);
  });
});

describe("the preparation scene's frames", () => {
  const LAYOUT = [{id: "rug", x: 6, y: 7}, {id: "poster", x: 2, y: 3}, {id: "guitar", x: 3, y: 6}, {id: "drums", x: 7, y: 5}];

  function run(model: PrepModel, from: number, to: number, fps = 60): void {
    for (let t = from; t <= to; t += 1 / fps) model.step(t);
  }

  it("from the start: door, lights, a thud per rug and pops per batch, notes while tuning, ready to wait", () => {
    const {cues, sound} = cueLog();
    const model = new PrepModel(LAYOUT, ROWS, false, sound, () => 0.25);
    run(model, 0, 46);
    const tunes = cues.filter((c) => c.startsWith("tune"));
    expect(cues.filter((c) => !c.startsWith("tune"))).toEqual(["door", "lights", "thud", "pop0", "pop0", "pop0", "ready"]);
    // 5 s of tuning, a note whenever more than 0.7 s passed: 7 of them, counting up.
    expect(tunes).toEqual(Array.from({length: 7}, (_, i) => `tune${i}`));
    expect(cues.indexOf("ready")).toBeGreaterThan(cues.indexOf("tune6"));
  });

  it("joined late at 10 s: silent, the member already at the stage's spot; the next placements still sound", () => {
    const {cues, sound} = cueLog();
    const model = new PrepModel(LAYOUT, ROWS, false, sound);
    const first = model.step(10);
    expect(cues).toEqual([]);
    const target = stageTarget(first.stage, 10);
    expect([model.walker.x, model.walker.y, model.walker.dir, model.walker.pose]).toEqual([target.x, target.y, target.dir, "stand"]);
    run(model, 10, 30);
    expect(cues.some((c) => c.startsWith("pop"))).toBe(true);
    expect(cues).not.toContain("door");
    expect(cues).not.toContain("lights");
  });

  it("walks at 2.6 tiles a second, facing the longer way, and stops facing the stage's way", () => {
    const {sound} = cueLog();
    const model = new PrepModel([], ROWS, false, sound);
    model.step(0);
    const lights = model.stages[1]!;
    model.step(lights.start);
    const [x0, y0] = [model.walker.x, model.walker.y];
    model.step(lights.start + 0.4);
    expect(round(Math.hypot(x0 - model.walker.x, y0 - model.walker.y))).toBe(round(2.6 * 0.4));
    expect(model.walker.dir).toBe("left");
    expect(model.walker.pose).not.toBe("stand");
    // A frame gap of more than a second does not count: it would jump across the room.
    model.step(lights.start + 3);
    const held = model.walker.x;
    run(model, lights.start + 3, lights.start + 6);
    expect(model.walker.x).toBeLessThan(held);
    // Within 0.05 tiles counts as there.
    expect(Math.hypot(model.walker.x - 1.5, model.walker.y - 6.6)).toBeLessThanOrEqual(0.05);
    expect([model.walker.dir, model.walker.pose]).toEqual(["up", "stand"]);
  });

  it("the notes take their glyph and sideways offset from the injected random source; time going back starts over", () => {
    const {cues, sound} = cueLog();
    let draws: number[] = [];
    const model = new PrepModel([], ROWS, false, sound, () => draws.shift() ?? 0.5);
    const tune = model.stages.find((s) => s.key === "tune")!;
    let t = 0;
    for (; t < tune.start + 3; t += 1 / 60) model.step(t);
    // Standing at the tuning spot now: each new note sits at the head, shifted sideways.
    const nextNote = (r: number[]) => {
      draws = r;
      const count = cues.length;
      while (cues.length === count) model.step((t += 1 / 60));
      const n = model.notes.at(-1)!;
      return [n.glyph, round(n.x - model.walker.x * 16), round(n.y - (model.walker.y * 16 - 30))];
    };
    expect(nextNote([0.9, 1 - 1e-9])).toEqual(["♫", 8, 0]);
    expect(nextNote([0.1, 0])).toEqual(["♪", -8, 0]);
    cues.length = 0;
    model.step(0.5);
    expect([model.notes.length, cues]).toEqual([0, ["door"]]);
  });
});

// ---- the opening sound ---------------------------------------------------------

interface Made {
  kind: string;
  type?: string;
  freqs: Array<[string, number, number]>;
  started: number[];
  stopped: number;
}

/** A stand-in audio context whose time is the fake clock's. */
class StubContext {
  state: AudioContextState = "running";
  readonly sampleRate = 8000;
  readonly destination = {} as AudioDestinationNode;
  readonly made: Made[] = [];
  suspended = 0;
  resumed = 0;
  constructor(
    private readonly clock: FakeClock,
    private readonly t0 = clock.now(),
    private readonly refuse = false,
  ) {}
  get currentTime(): number {
    return (this.clock.now() - this.t0) / 1000;
  }
  private param(made: Made | null, name: string) {
    const p = {
      value: 0,
      setValueAtTime: (v: number, t: number) => void made?.freqs.push([name, v, t]),
      linearRampToValueAtTime: (v: number, t: number) => void made?.freqs.push([name, v, t]),
      exponentialRampToValueAtTime: () => undefined,
    };
    return p;
  }
  private node(made: Made | null) {
    return {connect: () => undefined, disconnect: () => undefined, gain: this.param(null, "gain"), frequency: this.param(made, "frequency")};
  }
  private source(kind: string) {
    const made: Made = {kind, freqs: [], started: [], stopped: 0};
    this.made.push(made);
    const n = {
      ...this.node(made),
      set type(v: string) {
        made.type = v;
      },
      addEventListener: () => undefined,
      buffer: null,
      start: (t: number) => void made.started.push(t),
      stop: () => void (made.stopped += 1),
    };
    return n;
  }
  createOscillator = () => this.source("osc") as unknown as OscillatorNode;
  createBufferSource = () => this.source("noise") as unknown as AudioBufferSourceNode;
  createGain = () => this.node(null) as unknown as GainNode;
  createBiquadFilter = () => ({...this.node(null), type: "lowpass"}) as unknown as BiquadFilterNode;
  createBuffer = (_c: number, length: number) => ({getChannelData: () => new Float32Array(length)}) as unknown as AudioBuffer;
  resume = () => {
    this.resumed += 1;
    return this.refuse ? Promise.reject(new Error("not allowed")) : Promise.resolve();
  };
  suspend = () => {
    this.suspended += 1;
    return Promise.resolve();
  };
  oscillators(type: string): Made[] {
    return this.made.filter((m) => m.kind === "osc" && m.type === type);
  }
}

function soundRig(make: (clock: FakeClock) => AudioContextLike | null) {
  const clock = new FakeClock();
  const logs: Array<[string, unknown]> = [];
  const storage = memoryStorage();
  let made: AudioContextLike | null = null;
  const sound = openingSound({clock, storage, log: (tag, e) => void logs.push([tag, e]), makeContext: () => (made = make(clock))});
  return {clock, logs, storage, sound, ctx: () => made as unknown as StubContext};
}

describe("the opening sound", () => {
  it("plays the loop's notes step by step, a meow at step 30, and nothing once toggled off until toggled on again", () => {
    const r = soundRig((clock) => new StubContext(clock) as unknown as AudioContextLike);
    r.sound.unlock();
    r.sound.start();
    expect(r.sound.playing).toBe(true);
    r.clock.advance(9500);
    const ctx = r.ctx();
    // The melody as square tones, rests skipped, each at 0.1 s + its step × 0.3 s.
    const melody = ctx.oscillators("square").filter((m) => m.freqs[0]![1] < 1000 && m.started[0]! < 9.5);
    const expected = Array.from({length: 32}, (_, s) => [melodyAt(s), 0.1 + s * 0.3] as const).filter(([f]) => f !== null);
    expect(melody.slice(0, expected.length).map((m) => [m.freqs[0]![1], round(m.started[0]!)])).toEqual(
      expected.map(([f, t]) => [f, round(t)]),
    );
    const bass = ctx.oscillators("triangle").filter((m) => m.freqs[0]![1] < 200);
    expect(bass.slice(0, 4).map((m) => m.freqs[0]![1])).toEqual([bassAt(0), bassAt(2), bassAt(4), bassAt(6)]);
    // The cry at step 30: a triangle gliding 760 → 890 → 740 Hz, its square an octave up.
    const meow = ctx.oscillators("triangle").find((m) => m.freqs[0]![1] === 760)!;
    expect(round(meow.started[0]!)).toBe(round(0.1 + 30 * 0.3));
    expect(meow.freqs.map((f) => f[1])).toEqual([760, 890, 890, 740]);
    expect(ctx.oscillators("square").some((m) => m.freqs[0]![1] === 1520)).toBe(true);

    r.sound.toggle();
    expect([r.sound.on, r.sound.playing, r.storage.readText(SOUND_KEY)]).toEqual([false, false, "off"]);
    const sounding = ctx.made.filter((m) => m.started.length > 0 && m.started[0]! > 9.3);
    expect(sounding.length).toBeGreaterThan(0);
    expect(sounding.every((m) => m.stopped >= 1)).toBe(true);
    const before = ctx.made.length;
    r.clock.advance(3000);
    r.sound.door();
    expect(ctx.made.length).toBe(before);
    expect(ctx.suspended).toBe(1);

    r.sound.toggle();
    expect([r.sound.on, r.sound.playing, r.storage.readText(SOUND_KEY)]).toEqual([true, true, "on"]);
    r.clock.advance(400);
    expect(ctx.made.length).toBeGreaterThan(before);
    r.sound.stop();
    r.sound.toggle();
    r.sound.toggle();
    // Turned on with no scene running: the loop waits for the next start.
    expect(r.sound.playing).toBe(false);
  });

  it("starts off when stored so, and its effects stay quiet", () => {
    const r = soundRig((clock) => new StubContext(clock) as unknown as AudioContextLike);
    r.storage.writeText(SOUND_KEY, "off");
    const sound = openingSound({clock: r.clock, storage: r.storage, log: () => undefined, makeContext: () => new StubContext(r.clock) as unknown as AudioContextLike});
    expect(sound.on).toBe(false);
    sound.start();
    sound.pop(2);
    expect(sound.playing).toBe(false);
  });

  it.each([
    ["no audio context at all", () => null],
    [
      "a constructor that throws",
      () => {
        throw new Error("AudioContext is not allowed");
      },
    ],
  ])("%s: the scene keeps drawing, silent, the failure logged once", async (_name, make) => {
    const r = soundRig(make as (clock: FakeClock) => AudioContextLike | null);
    r.sound.unlock();
    r.sound.start();
    r.sound.door();
    const model = new PrepModel([{id: "rug", x: 6, y: 7}, {id: "guitar", x: 3, y: 6}], ROWS, false, r.sound);
    let last = model.step(0);
    for (let t = 0; t < 46; t += 0.1) last = model.step(t);
    expect([last.stage.key, last.shown.length, r.sound.playing]).toEqual(["wait", 2, false]);
    r.clock.advance(5000);
    await settle();
    expect(r.logs.map(([tag]) => tag)).toEqual(["開房音效"]);
  });

  it("a refused resume: silent from then on, logged once", async () => {
    const r = soundRig((clock) => {
      const ctx = new StubContext(clock, clock.now(), true);
      ctx.state = "suspended";
      return ctx as unknown as AudioContextLike;
    });
    r.sound.unlock();
    await settle();
    r.sound.start();
    r.sound.ready();
    r.clock.advance(1000);
    expect([r.sound.playing, r.ctx().made.length, r.logs.map(([tag]) => tag)]).toEqual([false, 0, ["開房音效"]]);
  });
});
