import {describe, expect, it} from "vitest";
import {createBridge, type NativeBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {decodeLook, defaultLook, encodeLook, type Look} from "../../src/look/look";
import {LOOK_KEY, LookKeeper, worldLookView} from "../../src/look/persistence";
import {newCharacter} from "../../src/world/character";
import {World} from "../../src/world/world";
import {createFakeHost, FakeError} from "../fake-host/fake_host";
import {FakeClock} from "../support/fake_clock";

interface Setup {
  /** The engine's state has a mode (account mode). */
  mode?: boolean;
  /** The local copy's raw text; undefined: none. */
  copy?: string;
  look?: string | null;
  character?: string | null;
  name?: string;
  inRoom?: boolean;
}

const drain = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));

async function setup(options: Setup = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  if (options.inRoom) fake.preset.inRoom(2, "guest");
  else fake.preset.signedIn(options.name ?? "ann");
  if (options.name !== undefined) fake.snapshot.name = options.name;
  if (options.mode === false) delete fake.snapshot.mode;
  fake.snapshot.look = options.look ?? null;
  fake.snapshot.character = options.character ?? null;
  const kept = new Map<string, string>();
  if (options.copy !== undefined) kept.set(LOOK_KEY, options.copy);
  const storage = createStorage(() => ({
    getItem: (k: string) => kept.get(k) ?? null,
    setItem: (k: string, v: string) => void kept.set(k, v),
    removeItem: (k: string) => void kept.delete(k),
  }));
  const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
  const hints = {countLoudness: () => undefined, updateEchoNotice: () => undefined};
  const store = new PageState({bridge, clock, banner: {show: () => undefined, hide: () => undefined}, hints: () => hints});
  await store.connectEngine();
  const notices: string[] = [];
  const shown: Look[] = [];
  const keeper = new LookKeeper({store, storage, clock, notice: (t) => void notices.push(t), showPlayer: (l) => void shown.push(l)});
  // In steps, letting the answers of each step arrive as they would.
  const advance = async (ms: number): Promise<void> => {
    await drain();
    for (let left = ms; left > 0; left -= 100) {
      clock.advance(Math.min(100, left));
      await drain();
    }
  };
  const sent = (cmd: string) => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
  const copy = (): unknown => (kept.has(LOOK_KEY) ? JSON.parse(kept.get(LOOK_KEY)!) : undefined);
  return {clock, fake, store, keeper, notices, shown, advance, sent, copy};
}

const ANN = defaultLook("ann");
const ENGINE_LOOK = "h=hime,hc=red,c=robo";
const VALID_COPY = JSON.stringify({hair: "pixie", skin: "tan", eyes: "nope", bogus: 1, character: "cat"});
const FROM_ENGINE: Look = {...ANN, hair: "hime", hairColor: "red", character: "robo2"};

describe("the current look", () => {
  it.each<[string, Setup, Look]>([
    ["account mode: the engine's look and character", {mode: true, look: ENGINE_LOOK, character: "robo2"}, FROM_ENGINE],
    ["account mode: a local copy does not count", {mode: true, copy: VALID_COPY, look: ENGINE_LOOK, character: "robo2"}, FROM_ENGINE],
    ["account mode: no engine look is the name's", {mode: true, copy: VALID_COPY}, ANN],
    ["no account mode, no copy: the engine's", {mode: false, look: ENGINE_LOOK, character: "robo2"}, FROM_ENGINE],
    ["no account mode, a garbage copy is none", {mode: false, copy: "{nope", look: ENGINE_LOOK, character: "robo2"}, FROM_ENGINE],
    ["no account mode, a copy not an object is none", {mode: false, copy: "[1]", look: ENGINE_LOOK, character: "robo2"}, FROM_ENGINE],
    ["no account mode, a copy over the engine's", {mode: false, copy: VALID_COPY, look: ENGINE_LOOK, character: "robo2"}, {...ANN, hair: "pixie", hairColor: "red", skin: "tan", character: "cat"}],
    ["no account mode, a copy without a character wears none", {mode: false, copy: "{}", character: "robo2"}, ANN],
    ["a character that is no pack id is none", {mode: true, character: "Robo"}, ANN],
    ["no name: the settings' name, else 你", {mode: true, name: ""}, defaultLook("你")],
  ])("%s", async (_why, options, expected) => {
    const {keeper} = await setup(options);
    expect(keeper.currentLook()).toEqual(expected);
    expect(keeper.currentCharacter()).toBe(expected.character ?? "");
  });
});

describe("saving the look", () => {
  it("in account mode sets the engine's look at once and sends it, the copy without the character", async () => {
    const {keeper, fake, store, sent, copy, shown, notices} = await setup({mode: true, character: "robo"});
    fake.replies = "held";
    const look: Look = {...ANN, hair: "hime", character: "robo"};
    const done = keeper.saveLook(look);
    expect(store.state?.look).toBe(encodeLook(look));
    expect(copy()).toEqual({...ANN, hair: "hime"});
    expect(shown.at(-1)).toEqual(look);
    await drain();
    fake.engine.release();
    await done;
    expect(sent("look.set")).toEqual([{look: encodeLook(look)}]);
    expect(notices).toEqual([]);
  });

  it("shows the engine's refusal as the notice", async () => {
    const {keeper, notices} = await setup({mode: true});
    await keeper.saveLook({});
    expect(notices).toEqual(["外觀格式不對"]);
  });

  it('sends "" for "audience", and hands the caller the engine\'s answer', async () => {
    const {keeper, sent, store, copy, advance} = await setup({mode: true, look: "h=bob,i=d"});
    await keeper.setInstrument("audience");
    expect(sent("look.instrument")).toEqual([{instrument: ""}]);
    expect(store.state?.look).toBe("h=bob");
    expect(copy()).toEqual({});
    await keeper.setInstrument("eg");
    expect(store.state?.look).toBe("h=bob,i=eg");
    await expect(keeper.setInstrument("e-g")).rejects.toMatchObject({message: "樂器代碼不對"});
    await advance(300);
    expect(keeper.currentLook().instrument).toBe("eg");
  });

  it("outside account mode keeps the instrument in the look", async () => {
    const {keeper, copy} = await setup({mode: false});
    await keeper.setInstrument("k");
    expect(copy()).toEqual({...ANN, instrument: "k"});
    await keeper.setInstrument("audience");
    expect(copy()).toEqual(ANN);
  });
});

describe("the one-second tick", () => {
  it("outside account mode sends one look.set per second while they differ, none while one is in flight", async () => {
    const {keeper, fake, sent, advance, store} = await setup({mode: false, copy: JSON.stringify({hair: "hime"})});
    keeper.start();
    fake.replies = "held";
    await advance(1000);
    expect(sent("look.set")).toEqual([{look: encodeLook({...ANN, hair: "hime"})}]);
    await advance(3000);
    expect(sent("look.set")).toHaveLength(1);
    fake.engine.release();
    await advance(1000);
    expect(store.state?.look).toBe(encodeLook({...ANN, hair: "hime"}));
    await advance(3000);
    expect(sent("look.set")).toHaveLength(1);
    keeper.stop();
  });

  it("retries a refused look the next second; in account mode it sends nothing", async () => {
    const {keeper, fake, sent, advance} = await setup({mode: false});
    fake.engine.on("look.set", () => {
      throw new FakeError("failed", "外觀格式不對");
    });
    keeper.start();
    await advance(3000);
    expect(sent("look.set")).toHaveLength(3);
    const account = await setup({mode: true});
    account.keeper.start();
    await account.advance(3000);
    expect(account.fake.sent.filter((s) => s.cmd !== "state.get" && s.cmd !== "settings.get")).toEqual([]);
  });

  it("waits 10 s after a refused character.set, and never sends one in a room", async () => {
    const {keeper, fake, sent, advance} = await setup({mode: false, copy: JSON.stringify({character: "cat"})});
    fake.engine.on("character.set", () => {
      throw new FakeError("failed", "完整角色代碼不對");
    });
    keeper.start();
    await advance(1000);
    expect(sent("character.set")).toEqual([{character: "cat"}]);
    await advance(9000);
    expect(sent("character.set")).toHaveLength(1);
    await advance(1000);
    expect(sent("character.set")).toHaveLength(2);

    const room = await setup({mode: false, copy: JSON.stringify({character: "cat"}), inRoom: true});
    room.keeper.start();
    await room.advance(5000);
    expect(room.sent("character.set")).toEqual([]);
  });

  it("brings the engine's character in step outside account mode", async () => {
    const {keeper, advance, store} = await setup({mode: false, copy: JSON.stringify({character: "cat"}), character: "dog"});
    keeper.start();
    await advance(2000);
    expect(store.state?.character).toBe("cat");
  });

  it("redraws the player only when the look changed, and shows each new account error once", async () => {
    const {keeper, fake, shown, notices, advance} = await setup({mode: true});
    keeper.start();
    await advance(3000);
    expect(shown).toEqual([ANN]);
    fake.setState({look: "h=hime", account_error: "帳號同步失敗"});
    await advance(3000);
    expect(shown).toEqual([ANN, {...ANN, hair: "hime"}]);
    expect(notices).toEqual(["帳號同步失敗"]);
    fake.setState({account_error: null});
    await advance(1000);
    fake.setState({account_error: "帳號同步失敗"});
    await advance(1000);
    expect(notices).toEqual(["帳號同步失敗", "帳號同步失敗"]);
  });
});

describe("the world's player", () => {
  it("carries the pack as a c= item that reads back whole", async () => {
    const {keeper, advance} = await setup({mode: true, look: "h=hime", character: "robo"});
    const world = new World();
    world.setCharacters(newCharacter("", "ann", 1, 1), []);
    keeper.connect(worldLookView(world));
    keeper.start();
    await advance(1000);
    expect(decodeLook(world.player!.look)).toEqual({...ANN, hair: "hime", character: "robo"});
    await keeper.saveLook({});
    expect(world.notice).toBe("外觀格式不對");
  });
});
