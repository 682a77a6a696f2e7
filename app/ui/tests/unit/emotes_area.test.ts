// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type HallDialogs, type MixerStrip, type Scenes} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {createAppInfoCache} from "../../src/host/app_info";
import {newCharacter} from "../../src/world/character";
import {createWorld} from "../../src/world/world";
import {createFakeHost, FakeService, type FakeHost} from "../fake-host/fake_host";
import {EMOTE_WORDS} from "../fake-host/emote_commands";
import {FakeClock, settle} from "../support/fake_clock";

// The emotes on the page over the fake engine: the keys on the window with
// their guards, room.emote and its report, the other members' "emote" events
// through the bridge, and the fake's relay between two pages of one service.

// Each page's key listener stays on the one window: a test's worlds leave the
// room when it ends, so the pages after it hear the keys alone.
const worlds: Array<{mode: string}> = [];
beforeEach(() => {
  document.body.innerHTML = "";
});
afterEach(() => {
  document.body.innerHTML = "";
  for (const w of worlds.splice(0)) w.mode = "lobby";
});

interface PageOptions {
  fake?: FakeHost;
  gm?: {hidden?: boolean};
  mixerPopup?: string;
}

async function page(options: PageOptions = {}) {
  const clock = new FakeClock();
  const fake = options.fake ?? createFakeHost({timers: clock});
  if (!options.fake) fake.preset.inRoom(3, "guest");
  if (options.gm) fake.preset.gm(options.gm);
  const bridge = createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const storage = createStorage(() => ({getItem: () => null, setItem: () => undefined, removeItem: () => undefined}));
  const world = createWorld();
  world.mode = "room";
  worlds.push(world);
  const own = newCharacter("", "member2", 4, 4);
  const others = [1, 3].map((id) => ({...newCharacter("", `member${id}`, id, 4), id}));
  world.setCharacters(own, others);
  const dialogs = {state: {on: false, dialog: null as string | null, built: false, sig: "", el: null}};
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world}) as unknown as Scenes,
    mixer: () => ({mixerPopupOpen: () => options.mixerPopup ?? ""}) as unknown as MixerStrip,
    hallDialogs: () => dialogs as unknown as HallDialogs,
  };
  const deps = createRegistry(
    {bridge, clock, storage, win: window, store, appInfo: createAppInfoCache(() => Promise.reject(new Error())), version: {} as never},
    factories,
  );
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const emotes = deps.area("emotes");
  const key = (code: string, init: KeyboardEventInit = {}): KeyboardEvent => {
    const event = new KeyboardEvent("keydown", {code, cancelable: true, ...init});
    window.dispatchEvent(event);
    return event;
  };
  const sent = () => fake.sent.filter((s) => s.cmd === "room.emote").map((s) => s.args?.kind);
  return {clock, fake, world, own, others, emotes, key, sent, dialogs};
}

describe("the emote keys on the page", () => {
  it("start the emote, send room.emote, report it once and take the key's default action", async () => {
    const p = await page();
    const event = p.key("Digit2");
    expect([event.defaultPrevented, p.own.emote?.kind]).toEqual([true, "clap"]);
    await settle();
    expect(p.sent()).toEqual(["clap"]);
    expect(p.fake.analytics.filter((a) => a.name === "room_emote")).toEqual([{name: "room_emote", params: {kind: "clap", seat: "player", from: "key"}}]);
    // Within the second: the key is left alone.
    p.clock.advance(500);
    expect(p.key("Numpad3").defaultPrevented).toBe(false);
    expect(p.own.emote?.kind).toBe("clap");
  });

  it.each<[string, (p: Awaited<ReturnType<typeof page>>) => void, PageOptions?]>([
    ["typing in a text field", () => {
      const input = document.createElement("input");
      document.body.append(input);
      input.focus();
    }],
    ["a room dialog showing", () => {
      const box = document.createElement("div");
      box.setAttribute("role", "dialog");
      document.body.append(box);
    }],
    ["a hall dialog open", (p) => void (p.dialogs.state.dialog = "join")],
    ["a mixer pop-up open", () => undefined, {mixerPopup: "eq"}],
    ["a hidden game master", () => undefined, {gm: {hidden: true}}],
  ])("are left alone with %s", async (_name, arrange, options = {}) => {
    const p = await page(options);
    arrange(p);
    expect(p.key("Digit1").defaultPrevented).toBe(false);
    await settle();
    expect([p.own.emote, p.sent()]).toEqual([undefined, []]);
  });

  it("let a hidden dialog's element stand in the page without blocking them", async () => {
    const p = await page();
    const box = document.createElement("div");
    box.setAttribute("role", "dialog");
    box.hidden = true;
    document.body.append(box);
    expect(p.key("Digit1").defaultPrevented).toBe(true);
  });
});

describe("the other members' emotes through the bridge", () => {
  it("start on that member's character; the engine's null data and odd data pass without a fault", async () => {
    const p = await page();
    p.fake.send.emote(3, "whistle");
    expect(p.others[1]!.emote).toEqual({kind: "whistle", start: p.clock.now()});
    p.fake.emit("emote", null);
    p.fake.emit("emote", {id: 1, kind: "dance"});
    p.fake.emit("emote", {id: 2, kind: "clap"});
    expect([p.others[0]!.emote, p.own.emote]).toEqual([undefined, undefined]);
    expect(p.fake.pageLog).toEqual([]);
  });
});

describe("the fake engine's room.emote", () => {
  it("reaches every other page in the room once with the sender's id, never the sender", async () => {
    const clock = new FakeClock();
    const service = new FakeService();
    const hosts = [createFakeHost({timers: clock, service}), createFakeHost({timers: clock, service})];
    hosts[0]!.preset.inRoom(2, "host");
    hosts[1]!.preset.inRoom(2, "guest");
    const heard: Array<Array<{id: number; kind: string}>> = [[], []];
    hosts.forEach((h, i) => h.host.listen("tv", (event) => {
      const parsed = JSON.parse(String(event.payload)) as {type: string; data: {id: number; kind: string}};
      if (parsed.type === "emote") heard[i]!.push(parsed.data);
    }));
    await settle();
    await hosts[0]!.host.invoke("tv_command", {id: 1, json: JSON.stringify({cmd: "room.emote", args: {kind: "stick"}})});
    await settle();
    expect(heard).toEqual([[], [{id: 1, kind: "stick"}]]);
  });

  it.each([
    [{kind: "dance"}, "bad_command", EMOTE_WORDS.noSuchEmote],
    [{}, "bad_command", "參數不對:missing field `kind`"],
  ])("refuses %j with the engine's words", async (args, code, message) => {
    const p = await page();
    const bridge = createBridge({host: p.fake.host, clock: p.clock});
    await expect(bridge.native ? bridge.command("room.emote", args) : null).rejects.toMatchObject({code, message});
  });

  it("refuses outside a room", async () => {
    const clock = new FakeClock();
    const fake = createFakeHost({timers: clock});
    fake.preset.signedIn();
    const bridge = createBridge({host: fake.host, clock});
    await expect(bridge.native ? bridge.command("room.emote", {kind: "clap"}) : null).rejects.toMatchObject({code: "failed", message: EMOTE_WORDS.outside});
  });
});
