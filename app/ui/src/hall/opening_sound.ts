// The preparation scene's chiptune loop and its effects, synthesised with Web
// Audio. Without a usable audio context (none in the web view, a constructor
// that throws, a resume refused) the scene simply runs silent: the first
// failure is logged once and every later call is a no-op.
import type {Clock, TimerId} from "../core/clock";
import type {PageStorage} from "../core/storage";

export const SOUND_KEY = "tv-opening-sound";
export const SOUND_LOG_TAG = "開房音效";
export const STEP_SECONDS = 0.3;
export const LOOP_STEPS = 64;
const LOOK_AHEAD = 0.3;
const TIMER_MS = 100;
const SUSPEND_MS = 1000;

const F: Record<string, number> = {
  C4: 261.6, D4: 293.7, E4: 329.6, G4: 392, A4: 440, C5: 523.3, D5: 587.3, E5: 659.3, G5: 784, A5: 880,
  C2: 65.4, E2: 82.4, F2: 87.3, G2: 98, A2: 110,
};

const MELODY = (
  "E4 G4 A4 - G4 E4 D4 - C4 D4 E4 G4 E4 - D4 - E4 G4 A4 C5 A4 G4 E4 - D4 E4 D4 C4 D4 C4 - - " +
  "G4 A4 C5 - A4 G4 E4 - D4 E4 G4 A4 G4 - E4 - C5 A4 G4 E4 G4 A4 C5 - A4 G4 E4 D4 C4 D4 - -"
).split(" ");
const BASS_HALF = "C2 C2 G2 G2 A2 A2 F2 G2 C2 C2 E2 G2 A2 G2 F2 -".split(" ");
const BASS = [...BASS_HALF, ...BASS_HALF];

/** The melody note (Hz) of a loop step, null for a rest. */
export function melodyAt(step: number): number | null {
  return F[MELODY[step % LOOP_STEPS]!] ?? null;
}

/** The bass note of a loop step: on even steps only. */
export function bassAt(step: number): number | null {
  const s = step % LOOP_STEPS;
  return s % 2 === 0 ? F[BASS[s / 2]!] ?? null : null;
}

/** The slice of Web Audio the sound uses (a test hands a stand-in). */
export type AudioContextLike = Pick<
  AudioContext,
  "currentTime" | "state" | "sampleRate" | "destination" | "createOscillator" | "createGain" | "createBuffer" | "createBufferSource" | "createBiquadFilter" | "resume" | "suspend"
>;

export interface OpeningSoundDeps {
  clock: Clock;
  storage: PageStorage;
  log(tag: string, error: unknown): void;
  /** A new audio context; null or a throw when the page has none. */
  makeContext(): AudioContextLike | null;
}

export interface OpeningSound {
  readonly on: boolean;
  readonly playing: boolean;
  unlock(): void;
  start(): void;
  stop(): void;
  setOn(on: boolean): void;
  toggle(): void;
  door(): void;
  lights(): void;
  thud(): void;
  pop(n: number): void;
  tune(n: number): void;
  ready(): void;
  meow(delay: number): void;
}

interface Tone {
  type: OscillatorType;
  freq: number | readonly [number, number];
  len: number;
  vol?: number;
  delay?: number;
  env?: "pluck" | "hold";
}

/** The browser's audio context, or null where the page has none. */
export function browserAudio(win: Window): () => AudioContextLike | null {
  return () => {
    const w = win as unknown as {AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext};
    const Ctor = w.AudioContext ?? w.webkitAudioContext;
    return Ctor ? new Ctor() : null;
  };
}

export function openingSound(deps: OpeningSoundDeps): OpeningSound {
  let ctx: AudioContextLike | null = null;
  let master: GainNode | null = null;
  let noise: AudioBuffer | null = null;
  /** Web Audio proved unusable: silent for the rest of the page's life. */
  let broken = false;
  let playing = false;
  /** A scene runs and wants the loop, whether or not the sound is on. */
  let wanted = false;
  let timer: TimerId | null = null;
  let suspendTimer: TimerId | null = null;
  let nextStep = 0;
  let nextAt = 0;
  const sources = new Set<AudioScheduledSourceNode>();

  const fail = (error: unknown): void => {
    if (broken) return;
    broken = true;
    deps.log(SOUND_LOG_TAG, error);
    halt();
  };

  // Each entry point is guarded: a sound that fails must never stop the scene.
  const guarded = (fn: () => void): void => {
    if (broken) return;
    try {
      fn();
    } catch (e) {
      fail(e);
    }
  };

  function ensure(): AudioContextLike | null {
    if (broken) return null;
    if (ctx === null) {
      const made = deps.makeContext();
      if (made === null) {
        fail(new Error("Web Audio 不能用"));
        return null;
      }
      ctx = made;
      const rate = ctx.sampleRate || 44100;
      noise = ctx.createBuffer(1, rate, rate);
      const data = noise.getChannelData(0);
      for (let i = 0; i < data.length; i++) data[i] = Math.random() * 2 - 1;
    }
    if (master === null) {
      master = ctx.createGain();
      master.gain.value = 0.5;
      master.connect(ctx.destination);
    }
    if (suspendTimer !== null) {
      deps.clock.clearTimeout(suspendTimer);
      suspendTimer = null;
    }
    if (ctx.state === "suspended") {
      const resumed = ctx.resume();
      void Promise.resolve(resumed).catch((e: unknown) => fail(e));
    }
    return ctx;
  }

  const readOn = (): boolean => deps.storage.readText(SOUND_KEY) !== "off";
  let on = readOn();

  function track(node: AudioScheduledSourceNode): void {
    sources.add(node);
    node.addEventListener("ended", () => sources.delete(node));
  }

  function tone(t: Tone): void {
    const c = ctx;
    if (c === null || master === null) return;
    const vol = t.vol ?? 0.08;
    const at = c.currentTime + (t.delay ?? 0);
    const [from, to] = typeof t.freq === "number" ? [t.freq, t.freq] : t.freq;
    const osc = c.createOscillator();
    osc.type = t.type;
    osc.frequency.setValueAtTime(from, at);
    if (to !== from) osc.frequency.linearRampToValueAtTime(to, at + t.len);
    const gain = c.createGain();
    gain.gain.setValueAtTime(0.0001, at);
    gain.gain.exponentialRampToValueAtTime(vol, at + 0.01);
    if ((t.env ?? "pluck") === "pluck") gain.gain.exponentialRampToValueAtTime(0.0001, at + t.len);
    else {
      gain.gain.setValueAtTime(vol, Math.max(at + 0.01, at + t.len - 0.02));
      gain.gain.linearRampToValueAtTime(0.0001, at + t.len);
    }
    osc.connect(gain);
    gain.connect(master);
    osc.start(at);
    osc.stop(at + t.len + 0.02);
    track(osc);
  }

  function burst(len: number, vol = 0.05, delay = 0, cut = 3000): void {
    const c = ctx;
    if (c === null || master === null || noise === null) return;
    const at = c.currentTime + delay;
    const src = c.createBufferSource();
    src.buffer = noise;
    const filter = c.createBiquadFilter();
    filter.type = "highpass";
    filter.frequency.value = cut;
    const gain = c.createGain();
    gain.gain.setValueAtTime(vol, at);
    gain.gain.exponentialRampToValueAtTime(0.0001, at + len);
    src.connect(filter);
    filter.connect(gain);
    gain.connect(master);
    src.start(at);
    src.stop(at + len);
    track(src);
  }

  // An effect sounds only when allowed and a context can be had.
  const effect = (fn: () => void) => () => guarded(() => {
    if (on && ensure() !== null) fn();
  });

  function meowAt(delay: number): void {
    const c = ctx;
    if (c === null || master === null) return;
    const at = c.currentTime + delay;
    const len = 0.6;
    const filter = c.createBiquadFilter();
    filter.type = "lowpass";
    filter.frequency.setValueAtTime(1800, at);
    filter.frequency.linearRampToValueAtTime(2600, at + len * 0.35);
    filter.frequency.linearRampToValueAtTime(1200, at + len);
    const env = c.createGain();
    env.gain.setValueAtTime(0.0001, at);
    env.gain.exponentialRampToValueAtTime(0.1, at + 0.05);
    env.gain.setValueAtTime(0.1, at + len * 0.6);
    env.gain.exponentialRampToValueAtTime(0.0001, at + len);
    const trem = c.createGain();
    trem.gain.value = 1;
    const lfo = c.createOscillator();
    lfo.type = "sine";
    lfo.frequency.value = 8;
    const depth = c.createGain();
    depth.gain.value = 0.25;
    lfo.connect(depth);
    depth.connect(trem.gain);
    filter.connect(env);
    env.connect(trem);
    trem.connect(master);
    for (const [type, mult, level] of [["triangle", 1, 1], ["square", 2, 0.12]] as const) {
      const osc = c.createOscillator();
      osc.type = type;
      osc.frequency.setValueAtTime(760 * mult, at);
      osc.frequency.linearRampToValueAtTime(890 * mult, at + len * 0.35);
      osc.frequency.setValueAtTime(890 * mult, at + len * 0.5);
      osc.frequency.linearRampToValueAtTime(740 * mult, at + len);
      const g = c.createGain();
      g.gain.value = level;
      osc.connect(g);
      g.connect(filter);
      osc.start(at);
      osc.stop(at + len + 0.02);
      track(osc);
    }
    lfo.start(at);
    lfo.stop(at + len + 0.02);
    track(lfo);
  }

  function playStep(step: number, delay: number): void {
    const m = melodyAt(step);
    if (m !== null) tone({type: "square", freq: m, len: 0.27, vol: 0.035, delay, env: "hold"});
    const b = bassAt(step);
    if (b !== null) tone({type: "triangle", freq: b, len: 0.54, vol: 0.07, delay, env: "hold"});
    const pos = step % 32;
    if (step % 2 === 0 && pos < 30) burst(0.03, step % 4 === 0 ? 0.02 : 0.012, delay, 6000);
    if (pos === 30) meowAt(delay);
  }

  function schedule(): void {
    const c = ctx;
    if (!playing || c === null) return;
    while (nextAt < c.currentTime + LOOK_AHEAD) {
      playStep(nextStep, Math.max(0, nextAt - c.currentTime));
      nextStep = (nextStep + 1) % LOOP_STEPS;
      nextAt += STEP_SECONDS;
    }
  }

  function tick(): void {
    timer = null;
    guarded(schedule);
    if (playing && !broken) timer = deps.clock.setTimeout(tick, TIMER_MS);
  }

  // Stops everything that sounds; the context sleeps a second later unless a start comes first.
  function halt(): void {
    playing = false;
    if (timer !== null) deps.clock.clearTimeout(timer);
    timer = null;
    for (const s of sources) {
      try {
        s.stop();
      } catch {
        // Already stopped.
      }
    }
    sources.clear();
    if (master !== null) {
      try {
        master.gain.value = 0;
        master.disconnect();
      } catch {
        // Gone with its context.
      }
      master = null;
    }
    const c = ctx;
    if (c !== null && suspendTimer === null && !broken) {
      suspendTimer = deps.clock.setTimeout(() => {
        suspendTimer = null;
        if (playing) return;
        try {
          void Promise.resolve(c.suspend()).catch(() => undefined);
        } catch {
          // A context that cannot sleep is left awake.
        }
      }, SUSPEND_MS);
    }
  }

  const sound: OpeningSound = {
    get on() {
      return on;
    },
    get playing() {
      return playing;
    },
    unlock: () => guarded(() => void ensure()),
    start: () =>
      guarded(() => {
        wanted = true;
        if (!on || playing) return;
        const c = ensure();
        if (c === null) return;
        playing = true;
        nextStep = 0;
        nextAt = c.currentTime + 0.1;
        tick();
      }),
    stop: () => {
      wanted = false;
      if (playing || timer !== null || sources.size > 0 || master !== null) halt();
    },
    setOn(value) {
      on = value;
      deps.storage.writeText(SOUND_KEY, value ? "on" : "off");
    },
    // Off stops at once; on again restarts the loop only while a scene wants it.
    toggle() {
      sound.setOn(!on);
      if (!on) halt();
      else if (wanted) sound.start();
    },
    door: effect(() => {
      tone({type: "sawtooth", freq: [95, 150], len: 0.7, vol: 0.05, env: "hold"});
      burst(0.25, 0.03, 0, 800);
      tone({type: "square", freq: [600, 300], len: 0.08, vol: 0.04, delay: 0.75});
    }),
    lights: effect(() => {
      for (const d of [0, 0.2, 0.5]) burst(0.03, 0.08, d, 4000);
      tone({type: "square", freq: 55, len: 0.9, vol: 0.02, delay: 0.1, env: "hold"});
      tone({type: "square", freq: [1200, 1800], len: 0.25, vol: 0.05, delay: 1.05});
    }),
    thud: effect(() => {
      tone({type: "triangle", freq: [120, 60], len: 0.18, vol: 0.1});
      burst(0.08, 0.04, 0, 400);
    }),
    pop: (n) =>
      effect(() => {
        tone({type: "square", freq: [350 + 15 * n, 820], len: 0.08, vol: 0.06});
        burst(0.05, 0.03, 0, 2000);
      })(),
    tune: (n) => effect(() => tone({type: "triangle", freq: [41.2, 55, 73.4, 98][((n % 4) + 4) % 4]!, len: 0.9, vol: 0.12}))(),
    ready: effect(() => {
      [523, 659, 784, 1047].forEach((f, i) => tone({type: "square", freq: f, len: 0.25, vol: 0.06, delay: i * 0.11}));
      tone({type: "square", freq: 1047, len: 0.6, vol: 0.06, delay: 0.5, env: "hold"});
    }),
    meow: (delay) => effect(() => meowAt(delay))(),
  };
  return sound;
}
