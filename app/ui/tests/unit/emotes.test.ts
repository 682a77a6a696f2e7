import {readFileSync} from "node:fs";
import {describe, expect, it} from "vitest";
import {
  EMOTES,
  EMOTE_LOG_TAG,
  Emotes,
  bubbleStage,
  emoteForKey,
  emoteRow,
  placeEmote,
  poseAt,
  tailFor,
  type EmoteDeps,
  type EmoteGeometry,
  type EmoteKeyEvent,
  type EmoteKeyGuards,
} from "../../src/room/emotes";
import {drawEmote} from "../../src/room/emotes_draw";
import {newCharacter, type Character} from "../../src/world/character";
import {FRAME_H, FRAME_W, SHEET_H, SHEET_W, TAIL_H, TAIL_W, emoteSheetModule, generateEmoteSheet, paintEmoteSheet} from "../../tools/emotes/art";
import {FakeClock, settle} from "../support/fake_clock";

// The emotes' model (keys, sending, the other members' events, poses,
// stages, tails, placement), its drawing on a recording context, and the
// sheet the drawing cuts from.

const stick = emoteRow("stick")!;
const clap = emoteRow("clap")!;
const whistle = emoteRow("whistle")!;

describe("the keys", () => {
  const press = (over: Partial<EmoteKeyEvent> = {}): EmoteKeyEvent => ({
    code: "Digit1",
    repeat: false,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    isComposing: false,
    keyCode: 49,
    ...over,
  });
  const free: EmoteKeyGuards = {typing: () => false, dialogOpen: () => false, mixerOpen: () => false, hallDialogOpen: () => false};

  it.each([
    ["Digit1", "stick"],
    ["Numpad1", "stick"],
    ["Digit2", "clap"],
    ["Numpad2", "clap"],
    ["Digit3", "whistle"],
    ["Numpad3", "whistle"],
    ["Digit4", null],
    ["KeyA", null],
  ])("%s picks %s", (code, kind) => {
    expect(emoteForKey(press({code}), free)).toBe(kind);
  });

  it.each<[string, Partial<EmoteKeyEvent>, Partial<EmoteKeyGuards>]>([
    ["a held key's repeats", {repeat: true}, {}],
    ["Meta", {metaKey: true}, {}],
    ["Ctrl", {ctrlKey: true}, {}],
    ["Alt", {altKey: true}, {}],
    ["Shift", {shiftKey: true}, {}],
    ["an input method composing", {isComposing: true}, {}],
    ["WebKit's composing key code alone", {keyCode: 229}, {}],
    ["typing in a field", {}, {typing: () => true}],
    ["an open room dialog or device panel", {}, {dialogOpen: () => true}],
    ["an open mixer menu or pop-up", {}, {mixerOpen: () => true}],
    ["an open hall dialog", {}, {hallDialogOpen: () => true}],
  ])("ignore the digit for %s", (_name, event, guards) => {
    expect(emoteForKey(press(event), {...free, ...guards})).toBeNull();
  });
});

interface Room {
  clock: FakeClock;
  own: Character;
  other: Character;
  emotes: Emotes;
  sent: string[];
  reports: Array<{name: string; params: Record<string, unknown>}>;
  logged: Array<[string, unknown]>;
  set(over: Partial<{studio: boolean; hidden: boolean; own: boolean; engine: boolean; refuse: boolean}>): void;
}

function room(): Room {
  const clock = new FakeClock();
  const own = newCharacter("", "我", 4, 4);
  const other = {...newCharacter("", "阿明", 5, 4), id: 7};
  const flags = {studio: true, hidden: false, own: true, engine: true, refuse: false};
  const sent: string[] = [];
  const reports: Room["reports"] = [];
  const logged: Room["logged"] = [];
  const deps: EmoteDeps = {
    now: () => clock.now(),
    inStudio: () => flags.studio,
    ownCharacter: () => (flags.own ? own : null),
    hidden: () => flags.hidden,
    ownId: () => 2,
    memberCharacter: (id) => (id === 7 ? other : null),
    engine: () => flags.engine,
    send: (kind) => {
      sent.push(kind);
      return flags.refuse ? Promise.reject(new Error("要在練團室裡才能用表情")) : Promise.resolve({});
    },
    seat: () => "audience",
    report: (name, params) => void reports.push({name, params}),
    logError: (tag, error) => void logged.push([tag, error]),
  };
  return {clock, own, other, emotes: new Emotes(deps), sent, reports, logged, set: (over) => Object.assign(flags, over)};
}

describe("sending an emote", () => {
  it("starts it on the own character before the engine answers, sends it and reports it", async () => {
    const r = room();
    expect(r.emotes.sendEmote("clap", "key")).toBe(true);
    expect(r.own.emote).toEqual({kind: "clap", start: r.clock.now()});
    expect(r.sent).toEqual(["clap"]);
    expect(r.reports).toEqual([]);
    await settle();
    expect(r.reports).toEqual([{name: "room_emote", params: {kind: "clap", seat: "audience", from: "key"}}]);
  });

  it("starts one for 1 pressed twice within a second, and the next once the second is up", () => {
    const r = room();
    expect(r.emotes.sendEmote("stick", "key")).toBe(true);
    const start = r.own.emote!.start;
    r.clock.advance(999);
    expect(r.emotes.sendEmote("stick", "key")).toBe(false);
    expect([r.sent, r.own.emote!.start]).toEqual([["stick"], start]);
    r.clock.advance(1);
    expect(r.emotes.sendEmote("stick", "key")).toBe(true);
    expect(r.sent).toEqual(["stick", "stick"]);
  });

  it("replaces a running glow stick with a whistle", () => {
    const r = room();
    r.emotes.sendEmote("stick", "key");
    r.clock.advance(1500);
    r.emotes.sendEmote("whistle", "button");
    expect(r.own.emote).toEqual({kind: "whistle", start: r.clock.now()});
  });

  it("reports each kind at most once in 30 s, each kind on its own", async () => {
    const r = room();
    const at = async (ms: number, kind: "stick" | "clap"): Promise<void> => {
      r.clock.advance(ms);
      expect(r.emotes.sendEmote(kind, "key")).toBe(true);
      await settle();
    };
    await at(0, "stick");
    await at(1000, "clap");
    await at(1000, "stick");
    await at(27_000, "stick");
    expect(r.reports.map((x) => x.params.kind)).toEqual(["stick", "clap"]);
    // 30 s after the first report.
    await at(1000, "stick");
    expect(r.reports.map((x) => x.params.kind)).toEqual(["stick", "clap", "stick"]);
    expect(r.sent).toHaveLength(5);
  });

  it("keeps the own emote when the engine refuses it, logs the failure under its tag and reports nothing", async () => {
    const r = room();
    r.set({refuse: true});
    expect(r.emotes.sendEmote("stick", "key")).toBe(true);
    await settle();
    expect(r.own.emote?.kind).toBe("stick");
    expect(r.logged.map(([tag]) => tag)).toEqual([EMOTE_LOG_TAG]);
    expect(r.reports).toEqual([]);
  });

  it("shows it only here in the prototype, which has no engine to send it to", async () => {
    const r = room();
    r.set({engine: false});
    expect(r.emotes.sendEmote("clap", "button")).toBe(true);
    await settle();
    expect([r.own.emote?.kind, r.sent, r.reports]).toEqual(["clap", [], []]);
  });

  it.each([
    ["outside the studio", {studio: false}],
    ["hidden (a game master looking in unseen)", {hidden: true}],
    ["without an own character", {own: false}],
  ])("is refused %s, and the refusal does not count against the next second", (_name, flags) => {
    const r = room();
    r.set(flags);
    expect(r.emotes.allowed()).toBe(false);
    expect(r.emotes.sendEmote("stick", "key")).toBe(false);
    expect([r.own.emote, r.sent]).toEqual([undefined, []]);
    r.set({studio: true, hidden: false, own: true});
    expect(r.emotes.sendEmote("stick", "key")).toBe(true);
  });
});

describe("the other members' emotes", () => {
  it("start the kind on that member's character", () => {
    const r = room();
    r.emotes.onEmoteEvent({id: 7, kind: "whistle"});
    expect(r.other.emote).toEqual({kind: "whistle", start: r.clock.now()});
  });

  it.each<[string, unknown, boolean?]>([
    ["the own id (the engine never echoes, but a relay might)", {id: 2, kind: "clap"}],
    ["an unknown kind", {id: 7, kind: "dance"}],
    ["no id", {kind: "clap"}],
    ["an id that is no number", {id: "7", kind: "clap"}],
    ["null data (the engine may send it)", null],
    ["data that is no object", "clap"],
    ["a list", [7, "clap"]],
    ["a member without a character here", {id: 9, kind: "clap"}],
    ["outside the studio", {id: 7, kind: "clap"}, false],
  ])("are ignored for %s", (_name, data, studio = true) => {
    const r = room();
    r.set({studio});
    expect(() => r.emotes.onEmoteEvent(data)).not.toThrow();
    expect([r.own.emote, r.other.emote]).toEqual([undefined, undefined]);
  });
});

describe("the poses and the bubble's opening", () => {
  it.each([
    [stick, [0, 59, 60, 120, 180, 479, 480, 540, 600], [0, 0, 0, 1, 2, 6, 7, 0, 0]],
    [clap, [0, 60, 120, 180, 240, 300, 360], [0, 0, 1, 2, 1, 0, 0]],
    [whistle, [0, 119, 120, 240, 360, 480, 600], [0, 0, 1, 2, 3, 3, 0]],
  ])("$kind: the pose column follows its sequence step by step and starts again", (row, times, poses) => {
    expect(times.map((t) => poseAt(row, t, false))).toEqual(poses);
  });

  it("holds the still pose for the whole glow stick under reduced motion", () => {
    const times = Array.from({length: 51}, (_, i) => i * 100);
    expect(new Set(times.map((t) => poseAt(stick, t, true)))).toEqual(new Set([3]));
    expect([poseAt(clap, 300, true), poseAt(whistle, 300, true)]).toEqual([2, 2]);
  });

  it.each([
    [0, 5000, "small"],
    [44, 4956, "small"],
    [45, 4955, "middle"],
    [104, 4896, "middle"],
    [105, 4895, "full"],
    [2500, 2500, "full"],
    [4896, 104, "middle"],
    [4956, 44, "small"],
  ])("at %i ms with %i ms left the bubble is %s", (t, r, stage) => {
    expect(bubbleStage(t, r, false)).toBe(stage);
  });

  it("is full at once under reduced motion", () => {
    expect([bubbleStage(0, 5000, true), bubbleStage(4990, 10, true)]).toEqual(["full", "full"]);
  });

  it.each([
    ["full", 11, 11, "straight"],
    ["full", 25, 19, "right"],
    ["full", -4, 3, "left"],
    ["middle", 11, 11, "straight"],
    ["middle", 17, 16, "right"],
    ["middle", 5, 6, "left"],
    ["small", 11, 11, "straight"],
    ["small", 12, 11, "right"],
    ["small", 10, 11, "left"],
  ] as const)("a %s bubble with the head at column %i puts the tail at %i, %s", (stage, tailX, m, variant) => {
    expect(tailFor(stage, tailX)).toEqual({m, variant});
  });
});

describe("placing the bubble", () => {
  // 3 canvas units a sprite unit: the box is 81 × 63.
  const at = (x: number, over: Partial<EmoteGeometry> = {}): EmoteGeometry => ({scale: 3, width: 600, height: 400, x, above: 200, footY: 260, ...over});
  const alone = {x: 261, y: 132, w: 81, h: 63, below: false, tailX: 11};

  it.each<[string, EmoteGeometry, Array<{x: number; y: number; w: number; h: number}>, Array<{x: number; y: number; w: number; h: number}>, object | null]>([
    ["alone: centred over the head", at(300), [], [], alone],
    ["the second of two side by side: 18 units aside", at(348), [], [alone], {x: 363, y: 132, below: false, tailX: -7}],
    ["a wide bubble over the head: above it", at(300), [{x: 200, y: 150, w: 200, h: 30}], [], {x: 261, y: 84, below: false}],
    ["a narrow one: 27 units aside at the head's height first", at(300), [{x: 280, y: 150, w: 40, h: 14}], [], {x: 342, y: 132}],
    ["no room over the head: under the feet", at(300, {above: 50}), [], [], {x: 261, y: 264, below: true, tailX: 11}],
    ["every spot taken: the first clear one, shared", at(300), [], [{x: 0, y: 0, w: 600, h: 400}], alone],
    ["nothing fits: nothing", at(300, {height: 100, above: 50, footY: 90}), [], [], null],
    ["at the left edge: kept one unit inside", at(10), [], [], {x: 3, tailX: 0}],
    ["at the right edge: kept one unit inside", at(598), [], [], {x: 516}],
  ])("%s", (_name, geometry, obstacles, taken, expected) => {
    const place = placeEmote(geometry, obstacles, taken);
    if (expected === null) expect(place).toBeNull();
    else expect(place).toMatchObject(expected);
  });

  it("never overlaps an obstacle, even by the one-unit margin", () => {
    const obstacle = {x: 250, y: 190, w: 100, h: 10};
    const place = placeEmote(at(300), [obstacle], [])!;
    expect(place.y + place.h + 3 <= obstacle.y || place.y >= obstacle.y + obstacle.h + 3 || place.x + place.w + 3 <= obstacle.x).toBe(true);
  });
});

interface Cut {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  dx: number;
  dy: number;
  dw: number;
  dh: number;
}

function recorder(): {ctx: CanvasRenderingContext2D; cuts: Cut[]} {
  const cuts: Cut[] = [];
  const ctx = {
    imageSmoothingEnabled: true,
    drawImage: (_image: unknown, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number) => void cuts.push({sx, sy, sw, sh, dx, dy, dw, dh}),
  };
  return {ctx: ctx as unknown as CanvasRenderingContext2D, cuts};
}

describe("drawing an emote", () => {
  const geometry: EmoteGeometry = {scale: 3, width: 600, height: 400, x: 300, above: 200, footY: 260};
  const sheet = {} as CanvasImageSource;
  const emoting = (kind: string, start = 0): Character => ({...newCharacter("", "阿明", 5, 4), emote: {kind, start}});

  it("cuts the pose and the straight tail over the head, unsmoothed, and returns the box", () => {
    const {ctx, cuts} = recorder();
    const box = drawEmote(ctx, emoting("stick"), 300, geometry, [], [], {sheet, reduced: false});
    expect(box).toMatchObject({x: 261, y: 132, w: 81, h: 63});
    expect(ctx.imageSmoothingEnabled).toBe(false);
    expect(cuts).toEqual([
      // 300 ms: step 5 of the stick's sequence is pose 4.
      {sx: 4 * 27, sy: 0, sw: 27, sh: 18, dx: 261, dy: 132, dw: 81, dh: 54},
      {sx: 54, sy: 54, sw: 7, sh: 4, dx: 261 + 33, dy: 132 + 51, dw: 21, dh: 12},
    ]);
  });

  it("opens small from the bottom of the stage frame, sitting on its tail", () => {
    const {ctx, cuts} = recorder();
    drawEmote(ctx, emoting("clap", 0), 20, geometry, [], [], {sheet, reduced: false});
    expect(cuts[0]).toEqual({sx: 0, sy: 54 + 11, sw: 27, sh: 7, dx: 261, dy: 132 + 33, dw: 81, dh: 21});
    drawEmote(ctx, emoting("clap", 0), 60, geometry, [], [], {sheet, reduced: false});
    expect(cuts[2]).toEqual({sx: 27, sy: 54 + 5, sw: 27, sh: 13, dx: 261, dy: 132 + 15, dw: 81, dh: 39});
  });

  it("hangs under the feet from a tail pointing up", () => {
    const {ctx, cuts} = recorder();
    drawEmote(ctx, emoting("whistle"), 500, {...geometry, above: 50}, [], [], {sheet, reduced: false});
    expect(cuts).toEqual([
      {sx: 3 * 27, sy: 2 * 18, sw: 27, sh: 18, dx: 261, dy: 264 + 9, dw: 81, dh: 54},
      {sx: 81, sy: 54, sw: 7, sh: 4, dx: 261 + 33, dy: 264, dw: 21, dh: 12},
    ]);
  });

  it("draws a left-leaning tail two units further left", () => {
    const {ctx, cuts} = recorder();
    // A head at the very left: the box stays inside, the head left of the tail's first place.
    drawEmote(ctx, emoting("clap"), 500, {...geometry, x: 4}, [], [], {sheet, reduced: false});
    expect(cuts[1]).toMatchObject({sx: 54, sy: 54 + 8, dx: 3 + (3 - 2) * 3});
  });

  it("shows the still pose in a full bubble to the last moment under reduced motion", () => {
    const {ctx, cuts} = recorder();
    for (const now of [0, 2500, 4999]) drawEmote(ctx, emoting("stick"), now, geometry, [], [], {sheet, reduced: true});
    expect(cuts.filter((c) => c.sw === 27).map((c) => [c.sx, c.sy, c.sh])).toEqual([
      [81, 0, 18],
      [81, 0, 18],
      [81, 0, 18],
    ]);
  });

  it("clears an emote that is over, or of a kind this page lacks, and draws nothing", () => {
    const {ctx, cuts} = recorder();
    const over = emoting("clap");
    const odd = emoting("dance");
    expect(drawEmote(ctx, over, 2000, geometry, [], [], {sheet, reduced: false})).toBeNull();
    expect(drawEmote(ctx, odd, 10, geometry, [], [], {sheet, reduced: false})).toBeNull();
    expect([over.emote, odd.emote, cuts]).toEqual([undefined, undefined, []]);
  });

  it("still takes its place while the sheet decodes, so the next emote keeps clear of it", () => {
    const {ctx, cuts} = recorder();
    expect(drawEmote(ctx, emoting("clap"), 500, geometry, [], [], {sheet: null, reduced: false})).toMatchObject({x: 261, y: 132});
    expect(cuts).toEqual([]);
  });
});

describe("the emote sheet", () => {
  const r = paintEmoteSheet();
  const painted = (x0: number, y0: number, w: number, h: number): boolean => {
    for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) if (r.at(x, y)[3] !== 0) return true;
    return false;
  };

  it("is 216 × 72 with every pose frame painted, its bubble edge closed", () => {
    expect([r.width, r.height, SHEET_W, SHEET_H]).toEqual([216, 72, 216, 72]);
    for (const row of EMOTES) {
      for (let column = 0; column < 8; column++) {
        const x = column * FRAME_W;
        const y = row.row * FRAME_H;
        expect(painted(x, y, FRAME_W, FRAME_H), `${row.kind} ${column}`).toBe(true);
        // The outline's straight runs on all four sides.
        expect([r.hexAt(x + 13, y), r.hexAt(x + 13, y + 17), r.hexAt(x, y + 9), r.hexAt(x + 26, y + 9)]).toEqual(Array(4).fill("#14151a"));
      }
    }
  });

  it("holds the small and middle stages at the bottom of their frames, nothing above them", () => {
    const y = 3 * FRAME_H;
    expect([painted(0, y, FRAME_W, 11), painted(0, y + 11, FRAME_W, 7)]).toEqual([false, true]);
    expect([painted(FRAME_W, y, FRAME_W, 5), painted(FRAME_W, y + 5, FRAME_W, 13)]).toEqual([false, true]);
  });

  it("holds three 7 × 4 tails each way: down ones opening at the top, up ones at the bottom", () => {
    const y = 3 * FRAME_H;
    for (let i = 0; i < 3; i++) {
      const down = {x: 2 * FRAME_W, y: y + i * TAIL_H};
      const up = {x: 3 * FRAME_W, y: y + i * TAIL_H};
      expect(painted(down.x, down.y, TAIL_W, TAIL_H) && painted(up.x, up.y, TAIL_W, TAIL_H)).toBe(true);
      // The paper row that opens the bubble's edge: first for a tail hanging down, last for one pointing up.
      const paper = (x: number, row: number): number => Array.from({length: TAIL_W}, (_, dx) => r.hexAt(x + dx, row)).filter((c) => c === "#fffdf5").length;
      expect([paper(down.x, down.y), paper(up.x, up.y + TAIL_H - 1)]).toEqual([3, 3]);
      expect(painted(down.x + TAIL_W, down.y, FRAME_W - TAIL_W, TAIL_H)).toBe(false);
    }
  });

  it("comes out byte for byte the same on every run, as the page keeps it", () => {
    const first = generateEmoteSheet();
    expect(generateEmoteSheet()).toBe(first);
    const kept = readFileSync(new URL("../../src/room/emotes_sheet_data.ts", import.meta.url), "utf8");
    expect(kept).toBe(emoteSheetModule(first));
  });
});
