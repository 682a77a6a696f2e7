import {describe, expect, it, vi} from "vitest";
import {createBridge, type NativeBridge} from "../../src/bridge/bridge";
import {BridgeError, GENERIC_ERROR} from "../../src/bridge/errors";
import {shellLimit} from "../../src/bridge/limits";
import {UpdateFlow} from "../../src/screens/update_model";
import type {HostObject} from "../../src/host/contract";
import {createFakeHost, FakeError, NEVER, type FakeHost} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";

function setup(options: {errors?: EventTarget} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  const sampled: unknown[] = [];
  const bridge = createBridge({
    host: fake.host,
    clock,
    errors: options.errors as never,
    motion: () => ({sample: (state) => void sampled.push(state)}),
  }) as NativeBridge;
  return {clock, fake, bridge, sampled};
}

async function rejection(promise: Promise<unknown>): Promise<BridgeError> {
  try {
    await promise;
  } catch (e) {
    return e as BridgeError;
  }
  throw new Error("expected a rejection");
}

const sentCmds = (fake: FakeHost): string[] => fake.sent.map((s) => s.cmd);

describe("commands and their replies", () => {
  it("settles each promise by its id when replies come back reversed", async () => {
    const {fake, bridge} = setup();
    fake.engine.on("tap", (args) => args);
    fake.replies = "held";
    const first = bridge.command("tap", {track: 1});
    const second = bridge.command("tap", {track: 2});
    await settle();
    expect(fake.sent.map((s) => s.id)).toEqual([1, 2]);
    fake.engine.release("reverse");
    expect(await first).toEqual({track: 1});
    expect(await second).toEqual({track: 2});
  });

  it.each([
    [{code: "in_room", message: "離開練團室才能改名字"}, "離開練團室才能改名字", {code: "in_room"}],
    [{code: "full"}, GENERIC_ERROR, {code: "full"}],
    [{code: "rate_limited", message: "慢一點", status: 429, retry_after: 5}, "慢一點", {code: "rate_limited", status: 429, retry_after: 5}],
  ])("turns the reply error %j into an error with the engine's fields", async (error, message, fields) => {
    const {fake, bridge} = setup();
    fake.engine.on("account.rename", () => NEVER);
    const call = bridge.command("account.rename", {name: "x"});
    await settle();
    fake.emit("result", {id: 1, error});
    const e = await rejection(call);
    expect(e).toBeInstanceOf(BridgeError);
    expect(e.message).toBe(message);
    expect(e).toMatchObject(fields);
  });

  it("sends nothing before it listens for the engine's events", async () => {
    const fake = createFakeHost();
    let open!: (value: unknown) => void;
    const invoke = vi.fn(fake.host.invoke);
    const host: HostObject = {
      ...fake.host,
      invoke,
      listen: (name, cb) => {
        const done = fake.host.listen(name, cb);
        return name === "tv" ? new Promise((resolve) => (open = () => resolve(done))) : done;
      },
    };
    fake.engine.on("tap", () => null);
    const bridge = createBridge({host, clock: new FakeClock()}) as NativeBridge;
    const call = bridge.command("tap", {track: 1});
    await settle();
    expect(invoke).not.toHaveBeenCalled();
    open(null);
    await expect(call).resolves.toBeNull();
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["chat.say", 30_000],
    ["api.call", 60_000],
    ["room.join", 60_000],
    ["room.seat", 60_000],
    ["room.leave", 60_000],
    ["account.rename", 60_000],
    ["room.open", 200_000],
  ])("gives %s %i ms, then rejects with the code timeout and forgets it", async (cmd, limit) => {
    const {clock, fake, bridge} = setup();
    fake.engine.on(cmd, () => NEVER);
    const call = bridge.command(cmd, {});
    let failed: BridgeError | null = null;
    call.catch((e: BridgeError) => (failed = e));
    await settle();
    clock.advance(limit - 1);
    await settle();
    expect(failed).toBeNull();
    expect(bridge.inspect().pending).toBe(1);
    clock.advance(1);
    await settle();
    expect(failed).toMatchObject({message: GENERIC_ERROR, code: "timeout"});
    expect(bridge.inspect().pending).toBe(0);
    // A reply after the limit changes nothing.
    fake.emit("result", {id: 1, ok: "late"});
    expect(clock.pendingTimers()).toBe(0);
  });

  it("rejects with the shell's text and keeps no entry when the shell refuses the command", async () => {
    const {fake, bridge, clock} = setup();
    fake.shell.on("tv_command", () => {
      throw "引擎沒有在跑";
    });
    const e = await rejection(bridge.command("tap", {track: 1}));
    expect(e.message).toBe("引擎沒有在跑");
    expect(bridge.inspect().pending).toBe(0);
    expect(clock.pendingTimers()).toBe(0);
  });

  it("drops malformed event text and results nobody waits for", async () => {
    const {fake, bridge} = setup();
    fake.engine.on("tap", () => 7);
    fake.emitText("{not json");
    fake.emitText("42");
    fake.emit("result", {id: 99, ok: 1});
    fake.emit("open_url", {url: "https://example.com"});
    expect(await bridge.command("tap", {track: 1})).toBe(7);
  });
});

describe("the state cache", () => {
  it("keeps full false after meters alone, so the next state read asks the engine", async () => {
    const {fake, bridge} = setup();
    fake.meters({monitor_level: -12});
    const state = (await bridge.api("/api/state")) as Record<string, unknown>;
    expect(sentCmds(fake)).toEqual(["state.get"]);
    expect(fake.sent[0]!.args).toEqual({reader: "bridge"});
    expect(state.monitor_level).toBe(-12);
    expect(bridge.inspect().full).toBe(true);
    await bridge.api("/api/state");
    expect(sentCmds(fake)).toEqual(["state.get"]);
  });

  it("advances the beat-one age by the time since it came, and keeps it through states without it", async () => {
    const {clock, fake, bridge} = setup();
    fake.setState({});
    fake.meters({metronome_beat_one_ago_ms: 100});
    clock.advance(200);
    fake.emit("state", {name: "x"});
    clock.advance(50);
    const state = (await bridge.api("/api/state")) as Record<string, unknown>;
    expect(state.metronome_beat_one_ago_ms).toBe(350);
    expect(state.name).toBe("x");
  });

  it("merges shallowly into a new object and hands it to the motion sampler", async () => {
    const {fake, bridge, sampled} = setup();
    fake.emit("state", {space: {auto_pan: true, reverb: 3}, name: "a"});
    const before = await bridge.api("/api/state");
    fake.emit("meters", {space: {reverb: 5}});
    const after = (await bridge.api("/api/state")) as Record<string, unknown>;
    expect(after).not.toBe(before);
    expect(after.space).toEqual({reverb: 5});
    expect((before as Record<string, unknown>).space).toEqual({auto_pan: true, reverb: 3});
    expect(sampled.at(-1)).toBe(after);
  });

  it("answers /api/login from the state", async () => {
    const {fake, bridge} = setup();
    fake.setState({login_error: "登入失敗", mode: "production"});
    expect(await bridge.api("/api/login")).toEqual({mode: "production", signed_in: false, waiting_storage: false, account: null, error: "登入失敗"});
  });

  it("keeps the moves of the last moves event, an empty object for null", async () => {
    const {fake, bridge} = setup();
    fake.send.moves({"3": {x: 1, y: 2, d: "l"}});
    expect(await bridge.api("/api/moves?fresh=1")).toEqual({"3": {x: 1, y: 2, d: "l"}});
    fake.send.moves(null);
    expect(await bridge.api("/api/moves")).toEqual({});
    expect(fake.sent).toEqual([]);
  });

  it("calls the listeners of stream levels, emotes and fatal failures in order", () => {
    const {fake, bridge} = setup();
    const seen: string[] = [];
    bridge.onStreamLevels((l) => seen.push(`levels ${JSON.stringify(l)}`));
    bridge.onEmote((d) => seen.push(`emote ${JSON.stringify(d)}`));
    bridge.onFatal((d) => seen.push(`fatal ${JSON.stringify(d)}`));
    bridge.onFatal(() => seen.push("fatal 2"));
    fake.meters({stream_levels: [[2, -20]]});
    fake.emit("meters", {monitor_level: -3});
    fake.send.emote(2, "clap");
    fake.send.fatal("聲音停了", "/tmp/x.log");
    expect(seen).toEqual([
      "levels [[2,-20]]",
      'emote {"id":2,"kind":"clap"}',
      'fatal {"message":"聲音停了","log":"/tmp/x.log"}',
      "fatal 2",
    ]);
  });
});

describe("routes", () => {
  it.each([
    ["/api/settings", undefined, "settings.get", null],
    ["/api/devices", undefined, "devices.list", null],
    ["/api/join", {code: "ABC"}, "room.join", {code: "ABC"}],
    ["/api/open/cancel", {}, "room.cancel_open", {}],
    ["/api/settings?x", {name: "n"}, "settings.save", {name: "n"}],
    ["/api/input", {channel: null}, "input.set", {channel: null}],
  ])("%s with body %j sends %s", async (path, body, cmd, args) => {
    const {fake, bridge} = setup();
    fake.engine.on(cmd, () => ({done: cmd}));
    expect(await bridge.api(path, body)).toEqual({done: cmd});
    await settle();
    const expected = body === undefined ? [cmd] : [cmd, "state.get"];
    expect(sentCmds(fake)).toEqual(expected);
    expect(fake.sent[0]!.args).toEqual(args);
  });

  it.each([
    ["/api/quit", undefined],
    ["/api/join", undefined],
    ["/api/state", {}],
    ["/api/nothing", {}],
    ["/api/nothing", undefined],
    ["/api/__proto__", {}],
  ])("refuses %s with body %j with the generic text, sending nothing", async (path, body) => {
    const {fake, bridge} = setup();
    const e = await rejection(bridge.api(path, body));
    expect(e.message).toBe(GENERIC_ERROR);
    expect(fake.sent).toEqual([]);
    expect(fake.shellCalls.filter((c) => c.name !== "tv_command")).toEqual([]);
  });

  it("quits through the shell with a body, and a failing refresh never fails a POST", async () => {
    const {fake, bridge} = setup();
    fake.shell.on("app_quit", () => null);
    expect(await bridge.api("/api/quit", {})).toBeNull();
    expect(fake.shellCalls.map((c) => c.name)).toEqual(["app_quit"]);
    fake.engine.on("state.get", () => {
      throw new FakeError("failed", "no");
    });
    fake.engine.on("tap", () => ({}));
    await expect(bridge.api("/api/tap", {track: 1})).resolves.toEqual({});
    await settle();
  });
});

describe("apiCall", () => {
  it.each([
    ["/v1/rooms/{id}", {params: {id: "a b/c"}}, {method: "GET", path: "/v1/rooms/a%20b%2Fc"}],
    ["/v1/rooms/{id}", {params: {id: 7}, body: null}, {method: "GET", path: "/v1/rooms/7", body: null}],
    ["/v1/me/follows/{account_id}", {params: {account_id: "u1"}, body: {}}, {method: "GET", path: "/v1/me/follows/u1", body: {}}],
    ["/v1/accounts?q={q}&n={n}", {params: {n: 2}}, {method: "GET", path: "/v1/accounts?q=&n=2"}],
  ])("%s with %j sends %j", async (template, options, args) => {
    const {fake, bridge} = setup();
    fake.engine.on("api.call", () => ({ok: 1}));
    expect(await bridge.apiCall("GET", template, options)).toEqual({ok: 1});
    expect(fake.sent[0]!.args).toStrictEqual(args);
  });

  it.each([[{}], [{params: {accountId: ""}}], [{params: {accountId: null}}]])(
    "refuses a path placeholder without a value (%j) unsent",
    async (options) => {
      const {fake, bridge} = setup();
      const e = await rejection(bridge.apiCall("DELETE", "/v1/me/follows/{accountId}", options));
      expect(e).toMatchObject({message: GENERIC_ERROR, code: "invalid_path"});
      expect(fake.sent).toEqual([]);
    },
  );

  it("passes the service's failure with its status", async () => {
    const {fake, bridge} = setup();
    fake.service.on("GET", "/v1/rooms/{id}", () => {
      throw new FakeError("no_room", "房間不在了", {status: 404});
    });
    const e = await rejection(bridge.apiCall("GET", "/v1/rooms/{id}", {params: {id: 9}}));
    expect(e).toMatchObject({message: "房間不在了", code: "no_room", status: 404});
  });
});

describe("page errors in the engine's log", () => {
  it("sends a repeating error the 1st, 10th, 100th and 1000th time", async () => {
    const {fake, bridge} = setup();
    for (let i = 0; i < 1000; i++) bridge.logError("畫面", "壞了");
    await settle();
    expect(fake.pageLog).toEqual(["畫面:壞了", "畫面:壞了(第 10 次)", "畫面:壞了(第 100 次)", "畫面:壞了(第 1000 次)"]);
  });

  it("forgets every count when a 201st distinct error comes", async () => {
    const {fake, bridge} = setup();
    for (let i = 0; i < 9; i++) bridge.logError("t", "a");
    for (let i = 1; i < 200; i++) bridge.logError("t", `k${i}`);
    bridge.logError("t", "new");
    bridge.logError("t", "a");
    await settle();
    expect(fake.pageLog.slice(-2)).toEqual(["t:new", "t:a"]);
  });

  it("writes an error's name, message and stack once, cut to 1000 characters", async () => {
    const {fake, bridge} = setup();
    const e = new TypeError("x".repeat(2000));
    bridge.logError("t", e);
    const plain = {message: "m", stack: "at f (a.js:1)"};
    bridge.logError("u", plain);
    await settle();
    expect(fake.pageLog[0]).toHaveLength(1000);
    expect(fake.pageLog[0]!.startsWith(`t:${e.stack!.slice(0, 50)}`)).toBe(true);
    expect(fake.pageLog[1]).toBe("u:Error: m\nat f (a.js:1)");
  });

  it("hooks uncaught errors and unhandled rejections of the page", async () => {
    const errors = new EventTarget();
    const {fake} = setup({errors});
    errors.dispatchEvent(Object.assign(new Event("error"), {message: "boom", filename: "tovalune://localhost/app/app.min.js?v=2", lineno: 3, error: null}));
    errors.dispatchEvent(Object.assign(new Event("unhandledrejection"), {reason: "nope"}));
    await settle();
    expect(fake.pageLog).toEqual(["頁面錯誤:boom(app.min.js:3)", "沒有接住的錯誤:nope"]);
  });

  it("reports usage events, and logs the engine's refusal of one", async () => {
    const {fake, bridge} = setup();
    bridge.report("room_join", {from: "hall"});
    bridge.report("room_join", {seat: "x"});
    bridge.report("app_open");
    await settle();
    await settle();
    expect(fake.analytics).toEqual([{name: "room_join", params: {from: "hall"}}]);
    expect(fake.pageLog.map((l) => l.split("\n")[0])).toEqual([
      "使用量回報 room_join:BridgeError: room_join 沒宣告的欄位:seat",
      "使用量回報 app_open:BridgeError: 沒有這種事件:app_open",
    ]);
  });
});

describe("shell operations", () => {
  it("loads a backing track under the path's last name, and from the picker", async () => {
    const {fake, bridge} = setup();
    fake.engine.on("pgm.load_file", () => ({}));
    await bridge.loadPgmPath("C:\\music\\a.wav");
    await bridge.loadPgmPath("/home/m/b.mp3", undefined, "youtube");
    fake.shell.on("app_pick_audio_file", () => null);
    expect(await bridge.loadPgmFile()).toBe(false);
    fake.shell.on("app_pick_audio_file", () => "/x/c.flac");
    expect(await bridge.loadPgmFile()).toBe(true);
    const loads = fake.sent.filter((s) => s.cmd === "pgm.load_file").map((s) => s.args);
    expect(loads).toEqual([
      {path: "C:\\music\\a.wav", name: "a.wav", source: "file"},
      {path: "/home/m/b.mp3", name: "b.mp3", source: "youtube"},
      {path: "/x/c.flac", name: "c.flac", source: "file"},
    ]);
  });

  it("hands on only the first dropped path, and nothing for an empty drop", async () => {
    const {fake, bridge} = setup();
    const got: string[] = [];
    await bridge.onFileDrop((p) => got.push(p));
    fake.send.drop([]);
    fake.send.drop(["/a", "/b", "/c"]);
    expect(got).toEqual(["/a"]);
  });

  it("copies through the clipboard and passes the shell's refusal text", async () => {
    const {fake, bridge} = setup();
    await bridge.copyText("hello");
    expect(fake.clipboard).toEqual(["hello"]);
    fake.shell.on("app_reveal_path", () => {
      throw "找不到這個資料夾";
    });
    expect((await rejection(bridge.revealPath("/nope"))).message).toBe("找不到這個資料夾");
    expect(fake.shellCalls.at(-1)).toEqual({name: "app_reveal_path", args: {path: "/nope"}});
  });

  it.each([
    ["pickFolder", "app_pick_folder", 600_000],
    ["updateDownload", "app_update_download", 60_000],
    ["updateInstall", "app_update_install", 120_000],
    ["appInfo", "app_info", 30_000],
  ] as const)("%s waits %i ms for %s, then rejects with timeout and drops a late answer", async (op, name, limit) => {
    const {clock, fake, bridge} = setup();
    let answer!: (v: unknown) => void;
    fake.shell.on(name, () => new Promise((resolve) => (answer = resolve)));
    const call = (bridge[op] as () => Promise<unknown>)();
    let outcome: unknown = "pending";
    call.then((v) => (outcome = v), (e: BridgeError) => (outcome = e.code));
    clock.advance(limit - 1);
    await settle();
    expect(outcome).toBe("pending");
    clock.advance(1);
    await settle();
    expect(outcome).toBe("timeout");
    answer("late");
    await settle();
    expect(outcome).toBe("timeout");
  });

  it("counts YouTube's 5 minutes from the last progress event", async () => {
    const {clock, fake, bridge} = setup();
    fake.shell.on("youtube_fetch", () => NEVER);
    const progress: unknown[] = [];
    await bridge.onYoutubeProgress((p) => progress.push(p));
    let outcome = "pending";
    bridge.youtubeFetch("https://youtu.be/x").catch((e: BridgeError) => (outcome = e.code!));
    clock.advance(240_000);
    fake.send.youtube("download", 1, 3);
    clock.advance(240_000);
    await settle();
    expect(outcome).toBe("pending");
    clock.advance(60_000);
    await settle();
    expect(outcome).toBe("timeout");
    expect(progress).toEqual([{stage: "download", done: 1, total: 3}]);
  });
});

describe("update progress", () => {
  it("keeps a slow download that still moves alive past a minute; a minute's silence fails it", async () => {
    const {clock, fake, bridge} = setup();
    let answer!: (v: unknown) => void;
    fake.shell.on("app_update_download", () => new Promise((resolve) => (answer = resolve)));
    const newFlow = async (): Promise<UpdateFlow> => {
      const shell = {check: () => bridge.updateCheck(), download: () => bridge.updateDownload(), install: () => bridge.updateInstall()};
      const made = new UpdateFlow({...shell, report: () => {}}, () => {});
      await bridge.onUpdateProgress((p) => made.onProgress(p.done, p.total));
      return made;
    };

    // Five minutes of a slow line, an event every 50 s, then the answer.
    let flow = await newFlow();
    let running = flow.run("forced");
    await settle();
    for (let done = 1; done <= 6; ++done) {
      clock.advance(50_000);
      fake.send.updateProgress(done * 100, 600);
      await settle();
      expect([flow.step, flow.progress]).toEqual(["downloading", {done: done * 100, total: 600}]);
    }
    answer("3.18.0");
    await running;
    expect([flow.step, flow.version]).toEqual(["ready", "3.18.0"]);

    // A download heard from once, then silent: failed a minute after the event.
    flow = await newFlow();
    running = flow.run("forced");
    await settle();
    fake.send.updateProgress(100, null);
    // Another command's progress keeps it no longer.
    clock.advance(30_000);
    fake.send.youtube("video", 1, 2);
    clock.advance(29_999);
    await settle();
    expect(flow.step).toBe("downloading");
    clock.advance(1);
    await running;
    expect([flow.step, flow.progress]).toEqual(["failed", null]);
    answer("3.18.0");
    await settle();
    expect(flow.step).toBe("failed");
  });


  it("counts the download's limit from the last progress event and passes each on", async () => {
    const limit = shellLimit("app_update_download");
    const {clock, fake, bridge} = setup();
    fake.shell.on("app_update_download", () => NEVER);
    const progress: unknown[] = [];
    await bridge.onUpdateProgress((p) => progress.push(p));
    let outcome = "pending";
    bridge.updateDownload().catch((e: BridgeError) => (outcome = e.code!));
    clock.advance(limit - 10_000);
    fake.send.updateProgress(100, 1000);
    clock.advance(limit - 10_000);
    fake.send.updateProgress(200, null);
    clock.advance(limit - 1);
    await settle();
    expect(outcome).toBe("pending");
    clock.advance(1);
    await settle();
    expect(outcome).toBe("timeout");
    expect(progress).toEqual([{done: 100, total: 1000}, {done: 200, total: null}]);
  });
});

describe("prototype mode", () => {
  it("offers only native = false and two quiet operations without the shell", () => {
    const bridge = createBridge({host: null, clock: new FakeClock()});
    expect(Object.keys(bridge)).toEqual(["native", "logError", "report"]);
    expect(bridge.native).toBe(false);
    expect(() => {
      bridge.logError("t", new Error("x"));
      bridge.report("lobby_enter");
    }).not.toThrow();
  });
});
