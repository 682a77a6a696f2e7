import {describe, expect, it, vi} from "vitest";
import {type Character, newCharacter} from "../../src/world/character";
import {reportRoomCode} from "../../src/world/room_code";
import {type Direction, type Exit, type Scene, type SceneObject, emptyScene} from "../../src/world/scene";
import {IDLE_FRAME_MS, WALK_FRAME_MS, createWorld} from "../../src/world/world";
import {FakeClock} from "../support/fake_clock";

function key(code: string, extra: Partial<KeyboardEvent> = {}) {
  return {code, repeat: false, isComposing: false, keyCode: 0, preventDefault: vi.fn(), ...extra};
}

// A world with the player at `at`, driven by frames of a fake clock. `steps`
// lists each step the player starts: its direction and start time.
function walking(at: [number, number], scene: Partial<Scene> = {}, frames: number[] = [16]) {
  const clock = new FakeClock();
  const world = createWorld();
  world.enterScene("room", {...emptyScene(), ...scene});
  world.setCharacters(newCharacter("", "me", at[0], at[1]), []);
  const steps: Array<{dir: Direction; t0: number}> = [];
  const exits: Exit[] = [];
  let frame = 0;
  const onExit = (exit: Exit) => {
    exits.push(exit);
    world.enterScene("space", world.scene);
    world.setCharacters(newCharacter("", "me", 8, 5), []);
  };
  const update = (mayWalk = true) => {
    const p = world.player!;
    const before = p.t0;
    const kept = world.stepUpdate(clock.now(), mayWalk, onExit);
    if (p.t0 !== before) steps.push({dir: p.dir, t0: p.t0});
    return kept;
  };
  const run = (ms: number) => {
    const end = clock.now() + ms;
    while (clock.now() < end) {
      clock.advance(Math.min(frames[frame++ % frames.length]!, end - clock.now()));
      update();
    }
  };
  const dirs = () => steps.map((s) => s.dir);
  return {
    clock,
    world,
    steps,
    exits,
    update,
    run,
    dirs,
    press: (code: string) => world.keyDown(key(code)),
    release: (code: string) => world.keyUp(code),
    tap: (code: string) => {
      world.keyDown(key(code));
      run(10);
      world.keyUp(code);
      run(10);
    },
  };
}

describe("walking by keys", () => {
  it("walks right, turns up while right is still held, and walks right again once up is released", () => {
    const w = walking([2, 8]);
    w.press("ArrowRight");
    w.run(500);
    expect(w.dirs()).toEqual(["right", "right", "right"]);
    w.press("ArrowUp");
    w.run(500);
    expect(w.dirs().slice(3)).toEqual(["up", "up", "up"]);
    w.release("ArrowUp");
    w.run(340);
    expect(w.dirs().slice(6)).toEqual(["right", "right"]);
    expect(w.world.player).toMatchObject({x: 7, y: 5});
  });

  it.each([
    {name: "three quick lefts during a step give exactly three more steps", taps: ["ArrowLeft", "ArrowLeft", "ArrowLeft"], path: ["left", "left", "left", "left"]},
    {name: "a fourth press drops the oldest buffered one", taps: ["ArrowUp", "ArrowLeft", "ArrowDown", "KeyD"], path: ["left", "left", "down", "right"]},
  ])("$name", ({taps, path}) => {
    const w = walking([8, 6]);
    w.tap("ArrowLeft");
    expect(w.world.player!.moving).toBe(true);
    for (const code of taps) w.tap(code);
    expect(w.steps).toHaveLength(1);
    w.run(1500);
    expect(w.dirs()).toEqual(path);
  });

  it("takes the tap buffer away while walking is barred", () => {
    const w = walking([8, 6]);
    w.press("ArrowLeft");
    w.release("ArrowLeft");
    w.update(false);
    expect(w.world.player!.taps).toEqual([]);
    w.run(500);
    expect(w.steps).toEqual([]);
  });

  it("chains twenty held steps exactly one step apart whatever the frame rate, and starts afresh after a long gap", () => {
    const w = walking([1, 5], {w: 40}, [7, 33, 16, 25, 11, 19]);
    w.press("ArrowRight");
    w.run(20 * 170);
    const starts = w.steps.map((s) => s.t0);
    expect(starts.length).toBeGreaterThanOrEqual(20);
    expect(starts.slice(1, 20).map((t, i) => t - starts[i]!)).toEqual(Array(19).fill(170));
    expect(w.world.player!.x).toBe(1 + starts.length);

    // A hidden window sends no frames: the next step starts when they resume,
    // one cell on, rather than catching up.
    const x = w.world.player!.x;
    w.clock.advance(1000);
    w.update();
    expect(w.world.player).toMatchObject({x: x + 1, t0: w.clock.now()});
  });

  it("keeps walking left when KeyA is released while ArrowLeft is still held", () => {
    const w = walking([14, 6]);
    w.press("ArrowLeft");
    w.press("KeyA");
    w.run(400);
    w.release("KeyA");
    expect([...w.world.heldDirections]).toEqual(["left"]);
    w.run(400);
    expect(w.dirs()).toEqual(Array(5).fill("left"));
    w.release("ArrowLeft");
    w.run(400);
    expect(w.steps).toHaveLength(5);
  });

  it("makes a direction the latest again when another of its keys goes down", () => {
    const w = walking([8, 6]);
    for (const code of ["ArrowLeft", "ArrowUp", "KeyA"]) w.press(code);
    expect([...w.world.heldDirections]).toEqual(["up", "left"]);
    w.release("KeyA");
    expect([...w.world.heldDirections]).toEqual(["up", "left"]);
    w.release("ArrowLeft");
    expect([...w.world.heldDirections]).toEqual(["up"]);
  });

  it.each([
    {name: "isComposing", extra: {isComposing: true}},
    {name: "key code 229", extra: {keyCode: 229}},
  ])("ignores keys while an input method composes ($name)", ({extra}) => {
    const w = walking([8, 6]);
    const event = key("ArrowLeft", extra);
    expect(w.world.keyDown(event)).toBe(false);
    expect(event.preventDefault).not.toHaveBeenCalled();
    w.run(400);
    expect(w.steps).toEqual([]);
    expect(w.world.heldKeys.size + w.world.heldDirections.size).toBe(0);
  });

  it("cancels only walking keys, and repeats hold a direction without buffering taps", () => {
    const w = walking([8, 6]);
    const other = key("KeyQ");
    expect(w.world.keyDown(other)).toBe(false);
    expect(other.preventDefault).not.toHaveBeenCalled();
    const repeat = key("ArrowUp", {repeat: true});
    expect(w.world.keyDown(repeat)).toBe(true);
    expect(repeat.preventDefault).toHaveBeenCalled();
    expect(w.world.player!.taps ?? []).toEqual([]);
    expect([...w.world.heldDirections]).toEqual(["up"]);
  });

  it("forgets held directions on entering a scene, and everything on clearInput", () => {
    const w = walking([8, 6]);
    w.press("ArrowLeft");
    w.world.enterScene("space", emptyScene());
    expect([...w.world.heldDirections]).toEqual([]);
    expect([...w.world.heldKeys]).toEqual(["ArrowLeft"]);
    w.press("ArrowUp");
    w.world.clearInput();
    expect([w.world.heldDirections.size, w.world.heldKeys.size, w.world.player!.taps]).toEqual([0, 0, []]);
  });
});

describe("what blocks a cell", () => {
  const foot: SceneObject = {x: 10, y: 3, sw: 48, sh: 64, foot: {fx: 10, fy: 6, fw: 2, fh: 1}};
  const solid: SceneObject = {x: 2, y: 5, sw: 32, sh: 32, solid: {sx: 0, sy: 1, sw: 2, sh: 1}};
  const plain: SceneObject = {x: 6, y: 7, sw: 20, sh: 16};
  const rug: SceneObject = {x: 12, y: 8, sw: 32, sh: 32};
  const scene: Partial<Scene> = {
    objects: [foot, solid, plain],
    floorObjects: [rug],
    solidGround: (_x, y) => y < 4,
  };
  const other = newCharacter("", "them", 4, 8);
  const setup = () => {
    const w = walking([8, 8], scene);
    w.world.addOther(other);
    return w;
  };

  it.each<[string, [number, number], string | SceneObject | Character | null]>([
    ["off the left edge", [-1, 6], "ground"],
    ["off the bottom", [5, 10], "ground"],
    ["solid ground", [5, 3], "ground"],
    ["a foot cell", [11, 6], foot],
    ["the picture above a foot", [10, 4], null],
    ["a solid cell", [3, 6], solid],
    ["the anchor above a solid", [2, 5], null],
    ["a plain object's last cell", [7, 7], plain],
    ["beside a plain object", [8, 7], null],
    ["a floor object", [12, 8], null],
    ["a character", [4, 8], other],
    ["a free cell", [5, 8], null],
  ])("%s", (_name, [x, y], expected) => {
    const got = setup().world.blocked(x, y);
    const what = got === null ? null : got.kind === "ground" ? "ground" : got.kind === "object" ? got.object : got.character;
    expect(what).toBe(expected);
  });

  it("never blocks a character's own cell, but blocks it for others", () => {
    const w = setup();
    const me = w.world.player!;
    expect(w.world.blocked(8, 8, me)).toBeNull();
    expect(w.world.blocked(8, 8, other)).toEqual({kind: "character", character: me});
  });

  it("turns the player toward a character in the way without stepping, and that is what it faces", () => {
    const w = walking([5, 8], scene);
    w.world.addOther(other);
    w.press("ArrowLeft");
    w.run(400);
    expect(w.steps).toEqual([]);
    expect(w.world.player).toMatchObject({x: 5, y: 8, dir: "left"});
    expect(w.world.inFront()).toEqual({kind: "character", character: other});
  });
});

describe("exits", () => {
  const exits: Exit[] = [
    {dir: "left", x: 0, y: [5, 7]},
    {dir: "down", x: 8, y: 9},
  ];
  it.each<[string, [number, number], string, Exit | null]>([
    ["the first cell of a range", [0, 5], "ArrowLeft", exits[0]!],
    ["the last cell of a range", [0, 7], "ArrowLeft", exits[0]!],
    ["a single cell", [8, 9], "KeyS", exits[1]!],
    ["past the range", [0, 8], "ArrowLeft", null],
    ["the wrong direction", [0, 6], "ArrowDown", null],
  ])("%s", (_name, at, code, exit) => {
    const w = walking(at, {exits});
    const before = w.world.player;
    w.press(code);
    expect(w.update()).toBe(exit === null);
    expect(w.exits).toEqual(exit === null ? [] : [exit]);
    expect(w.world.player !== before).toBe(exit !== null);
  });

  it("ends a held walk that reaches an exit", () => {
    const w = walking([2, 6], {exits});
    w.press("ArrowLeft");
    w.run(600);
    expect(w.exits).toEqual([exits[0]]);
    expect(w.world.player).toMatchObject({x: 8, y: 5});
  });
});

describe("drawing positions", () => {
  it("moves the drawn position along a step at each character's pace, with walk and idle frames", () => {
    const w = walking([3, 6]);
    const other = {...newCharacter("", "them", 10, 6), x: 11, from: {x: 10, y: 6}, moving: true, t0: 1000, stepMs: 102};
    w.world.addOther(other);
    w.press("ArrowRight");
    w.release("ArrowRight");
    w.world.stepUpdate(1000, true, () => {});
    w.world.stepUpdate(1051, true, () => {});
    expect([w.world.player!.px, other.px]).toEqual([3 + 51 / 170, 10.5]);
    expect([w.world.player!.step, other.step]).toEqual([Math.floor(1051 / WALK_FRAME_MS), Math.floor(1051 / WALK_FRAME_MS)]);
    w.world.stepUpdate(1102, true, () => {});
    expect(other).toMatchObject({px: 11, moving: false});
    w.world.stepUpdate(1200, true, () => {});
    expect(w.world.player).toMatchObject({px: 4, py: 6, moving: false, step: Math.floor(1200 / WALK_FRAME_MS)});
    w.world.stepUpdate(1300, true, () => {});
    expect(w.world.player!.step).toBe(Math.floor(1300 / IDLE_FRAME_MS));
  });

  it("pulls characters standing at or below the scene's height back inside", () => {
    const w = walking([3, 10]);
    const above = newCharacter("", "in", 5, 9);
    const below = {...newCharacter("", "out", 6, 12), moving: true};
    w.world.setCharacters(w.world.player, [above, below]);
    w.world.pullInside();
    expect(w.world.everyone().map((c) => [c.x, c.y, c.moving, c.from])).toEqual([
      [3, 8, false, {x: 3, y: 8}],
      [5, 9, false, {x: 5, y: 9}],
      [6, 8, false, {x: 6, y: 8}],
    ]);
  });

  it("steps only the other characters that have a goal and stand still", () => {
    const w = walking([3, 6]);
    const idle = newCharacter("", "idle", 1, 6);
    const going = {...newCharacter("", "going", 2, 6), goal: {x: 5, y: 6, d: "down" as const}};
    const busy = {...going, name: "busy", moving: true};
    w.world.setCharacters(w.world.player, [idle, going, busy]);
    const stepper = vi.fn();
    w.world.stepOthers(1234, stepper);
    expect(stepper.mock.calls).toEqual([[going, 1234]]);
  });
});

describe("the room code in reports", () => {
  it.each<[boolean, Record<string, unknown> | null, string | null]>([
    [false, null, "V0DW0B"],
    [false, {room: "K7Q2ZP"}, "V0DW0B"],
    [true, {room: "K7Q2ZP"}, "K7Q2ZP"],
    [true, {room: ""}, null],
    [true, {room: null}, null],
    [true, null, null],
  ])("live %s, state %j: %j", (live, state, code) => {
    expect(reportRoomCode(live, state)).toBe(code);
  });
});
