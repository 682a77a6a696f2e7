import {describe, expect, it} from "vitest";
import {createBridge, createPrototypeBridge, type Bridge, type NativeBridge} from "../../src/bridge/bridge";
import {closeRoom, kickMember} from "../../src/core/room";
import {CANNOT_REACH, PageState, SWITCHING_TEXT, type StepError} from "../../src/core/state";
import {createFakeHost, FakeError, FakeService, NEVER, ROOM_WORDS, type FakeHost} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";

function setup(options: {service?: FakeService; bridge?: Bridge} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock, service: options.service});
  const bridge = options.bridge ?? (createBridge({host: fake.host, clock}) as NativeBridge);
  const banner = {shown: [] as string[], hidden: 0, show: (text: string) => void banner.shown.push(text), hide: () => void banner.hidden++};
  const heard: string[] = [];
  const hints = {
    countLoudness: () => void heard.push("loudness"),
    updateEchoNotice: () => void heard.push("echo"),
  };
  const store = new PageState({bridge, clock, banner, hints: () => hints});
  // Moves time on and lets the promises it released run.
  const advance = async (ms: number): Promise<void> => {
    await drain();
    clock.advance(ms);
    await drain();
  };
  return {clock, fake, bridge, banner, heard, store, advance};
}

/** Every promise callback queued, however long the chain (a macrotask runs after them all). */
const drain = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));

async function rejection(promise: Promise<unknown>): Promise<StepError> {
  try {
    await promise;
  } catch (e) {
    return e as StepError;
  }
  throw new Error("expected a rejection");
}

const count = (fake: FakeHost, cmd: string): number => fake.sent.filter((s) => s.cmd === cmd).length;

describe("the engine handshake", () => {
  it("reads the state and settings, goes live and starts the loop 300 ms later", async () => {
    const {fake, store, clock, advance} = setup();
    fake.preset.signedIn("阿明");
    expect(await store.connectEngine()).toBeNull();
    expect(store.live).toBe(true);
    expect(store.state?.name).toBe("阿明");
    expect(store.settings).toEqual({name: "阿明", room: "", server: ""});
    // The handshake's own limits are gone: only the loop waits.
    expect(clock.pendingTimers()).toBe(1);
    const heard: unknown[] = [];
    store.onStateChange((state) => heard.push(state.name));
    await advance(299);
    expect(heard).toEqual([]);
    await advance(1);
    expect(heard).toEqual(["阿明"]);
  });

  it.each([
    ["a silent engine", "state.get", "卡在「向引擎要狀態」:15 秒都沒有回應。"],
    ["silent settings", "settings.get", "卡在「向引擎要設定」:15 秒都沒有回應。"],
  ])("fails after 15 s with %s, step engine_state", async (_, silent, message) => {
    const {fake, store, advance} = setup();
    fake.engine.on(silent, () => NEVER);
    const connecting = store.connectEngine();
    connecting.catch(() => {});
    await advance(14_999);
    let settled = false;
    void connecting.then(
      () => (settled = true),
      () => (settled = true),
    );
    await drain();
    expect(settled).toBe(false);
    await advance(1);
    const error = await rejection(connecting);
    expect(error.message).toBe(message);
    expect(error.step).toBe("engine_state");
    expect(store.live).toBe(false);
  });

  it("gives a failed step's own message with step engine_state", async () => {
    const {fake, store} = setup();
    fake.engine.on("state.get", () => {
      throw new FakeError("busy", "引擎還在忙");
    });
    const error = await rejection(store.connectEngine());
    expect([error.message, error.step]).toEqual(["引擎還在忙", "engine_state"]);
  });

  it("hands a start error back, stays not live and starts no loop", async () => {
    const {fake, store, clock, advance} = setup();
    const startError = {message: "音訊引擎起不來", log: "/tmp/Tovalune.log"};
    fake.shell.on("tv_start_error", () => startError);
    expect(await store.connectEngine()).toEqual(startError);
    expect(store.live).toBe(false);
    expect(clock.pendingTimers()).toBe(0);
    await advance(5000);
    expect(fake.sent).toEqual([]);
  });

  it("without the shell is not live, and every route call fails with the cannot-reach text", async () => {
    const {store} = setup({bridge: createPrototypeBridge()});
    expect(await store.connectEngine()).toBeNull();
    expect(store.live).toBe(false);
    await expect(store.pageRequest("/api/state")).rejects.toThrow(CANNOT_REACH);
    await expect(closeRoom(createPrototypeBridge(), 42, false)).rejects.toThrow(CANNOT_REACH);
  });
});

describe("the state loop", () => {
  it("shows the switching banner once over three polls, then hides it and reads the settings once", async () => {
    const {fake, store, banner, advance} = setup();
    await store.connectEngine();
    fake.preset.switching("MOTU M2");
    for (let i = 0; i < 3; i++) await advance(300);
    expect(banner.shown).toEqual([SWITCHING_TEXT]);
    expect(store.switchShown).toBe(true);
    expect(count(fake, "settings.get")).toBe(1);
    fake.settingsFile = {record_folder: "/home/member/錄音"};
    fake.preset.switching(null);
    await advance(300);
    expect(banner.hidden).toBe(1);
    expect(store.switchShown).toBe(false);
    expect(count(fake, "settings.get")).toBe(2);
    expect(store.settings?.record_folder).toBe("/home/member/錄音");
    await advance(900);
    expect([banner.shown.length, banner.hidden, count(fake, "settings.get")]).toEqual([1, 1, 2]);
  });

  it("counts the input hints, loudness first, before the listeners, follow before scene", async () => {
    const {store, heard} = setup();
    store.onStateChange(() => void heard.push("scene"), {changesScene: true});
    store.onStateChange(() => void heard.push("follow"));
    await store.pollState();
    expect(heard).toEqual(["loudness", "echo", "follow", "scene"]);
    expect(store.live).toBe(true);
  });

  it("logs a failing read, keeps what it had and runs again 300 ms later", async () => {
    const {fake, store, advance} = setup();
    let fail = true;
    fake.engine.on("state.get", () => {
      if (fail) throw new FakeError("busy", "引擎還在忙");
      return {...fake.snapshot};
    });
    const heard: unknown[] = [];
    store.onStateChange((state) => heard.push(state));
    await store.pollState();
    await settle();
    expect(store.state).toBeNull();
    expect(heard).toEqual([]);
    expect(fake.pageLog).toHaveLength(1);
    expect(fake.pageLog[0]).toMatch(/^讀狀態:/);
    expect(fake.pageLog[0]).toContain("引擎還在忙");
    fail = false;
    await advance(300);
    expect(heard).toHaveLength(1);
  });

  it("waits 300 ms from the end of a slow run, never overlapping it", async () => {
    const {fake, store, advance} = setup();
    await store.connectEngine();
    const runs: number[] = [];
    store.onStateChange(() => void runs.push(1));
    fake.preset.switching("MOTU M2");
    await advance(300);
    fake.preset.switching(null);
    fake.delayMs = 1000;
    await advance(300); // the run starts; its settings read takes 1000 ms
    expect(runs).toHaveLength(1);
    await advance(1000);
    expect(runs).toHaveLength(2);
    await advance(299);
    expect(runs).toHaveLength(2);
    await advance(1);
    expect(runs).toHaveLength(3);
  });

  it("logs a listener that throws and still tells the others", async () => {
    const {fake, store} = setup();
    const heard: string[] = [];
    store.onStateChange(() => {
      throw new Error("畫不出來");
    });
    store.onStateChange(() => void heard.push("scene"), {changesScene: true});
    await store.pollState();
    await settle();
    expect(heard).toEqual(["scene"]);
    expect(fake.pageLog.some((line) => line.startsWith("讀狀態:") && line.includes("畫不出來"))).toBe(true);
  });
});

describe("the account epoch", () => {
  it("runs every reset once per change of account, null included, before the listeners", async () => {
    const {fake, store, advance} = setup();
    const order: string[] = [];
    store.registerAccountReset(() => void order.push("follows"));
    const unregister = store.registerAccountReset(() => void order.push("inbox"));
    store.onStateChange(() => void order.push("listener"));
    await store.connectEngine();
    expect(order).toEqual([]);
    fake.preset.signedIn();
    await advance(300);
    await advance(300);
    expect(order).toEqual(["follows", "inbox", "listener", "listener"]);
    expect(store.accountEpoch).toBe(1);
    order.length = 0;
    unregister();
    fake.setState({account: null, signed_in: false});
    await advance(300);
    expect(order).toEqual(["follows", "listener"]);
    expect(store.accountEpoch).toBe(2);
  });
});

describe("local edits", () => {
  it("do nothing while there is no state", () => {
    const {store} = setup();
    store.setLook("look");
    store.setMaster(-6, true);
    store.setJoined(true);
    store.setEntry(4, "audience");
    store.mergeChannel(1, {db: -3});
    expect([store.state, store.joined, store.capacity, store.entrySeat]).toEqual([null, false, null, null]);
  });

  it("change the cached state at once, leaving a channel without an entry alone", async () => {
    const {fake, store} = setup();
    fake.preset.inRoom(2, "host");
    await store.connectEngine();
    const before = store.state!;
    store.mergeChannel(2, {db: -6, mute: true});
    store.mergeChannel(9, {db: -6});
    store.mergeSpace({reverb: 0.4});
    store.setMaster(-3, true);
    store.setBlocked("acct-7", true);
    store.setBlocked("acct-7", true);
    store.setBlocked("acct-8", true);
    store.setBlocked("acct-7", false);
    store.setLook("v1:abc");
    store.setEntry(4, "audience");
    const state = store.state!;
    expect(state.channels).toEqual([
      [1, {db: 0, hicut: 0, mute: false, pan: 0, solo: false}],
      [2, {db: -6, hicut: 0, mute: true, pan: 0, solo: false}],
    ]);
    expect(state.space).toEqual({auto_pan: true, reverb: 0.4});
    expect([state.master_db, state.master_mute, state.blocked, state.look]).toEqual([-3, true, ["acct-8"], "v1:abc"]);
    expect([store.capacity, store.entrySeat]).toEqual([4, "audience"]);
    // The state read before keeps its values: edits make a new state.
    expect(before.master_db).toBe(0);
  });
});

describe("room requests", () => {
  it("close as host or as GM and send a member out, as the service answers them", async () => {
    const service = new FakeService();
    const host = setup({service});
    const guest = setup({service});
    host.fake.preset.inRoom(2, "host");
    guest.fake.preset.inRoom(2, "guest");
    await expect(kickMember(guest.bridge, 42, "acct-2")).rejects.toMatchObject({message: ROOM_WORDS.kickNotHost, status: 403});
    await expect(kickMember(host.bridge, 42, "acct-2")).resolves.toBeNull();
    expect(service.rooms.get(42)!.kicked).toEqual(["acct-2"]);
    expect(host.fake.sent.at(-1)!.args).toEqual({method: "POST", path: "/v1/rooms/42/kicks", body: {account_id: "acct-2"}});
    await expect(closeRoom(guest.bridge, 42, false)).rejects.toMatchObject({message: ROOM_WORDS.notHost, code: "forbidden"});
    await expect(closeRoom(guest.bridge, 42, true)).rejects.toMatchObject({message: ROOM_WORDS.notGm, status: 403});
    guest.fake.preset.gm();
    await expect(closeRoom(guest.bridge, 42, true)).resolves.toBeNull();
    expect(guest.fake.sent.at(-1)!.args).toEqual({method: "DELETE", path: "/v1/gm/rooms/42"});
    expect(service.rooms.get(42)!.closed).toBe(true);
    await expect(kickMember(host.bridge, 42, "acct-2")).rejects.toMatchObject({code: "room_closed", status: 410});
    await expect(closeRoom(host.bridge, 42, false)).resolves.toBeNull();
    await expect(closeRoom(host.bridge, 7, false)).rejects.toMatchObject({code: "no_room", status: 404});
  });
});
