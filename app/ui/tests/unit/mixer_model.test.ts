import {describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type MixerModel, type Scenes} from "../../src/areas";
import {createMixerModel, LEVEL_BAR_LIFT, type PrototypeBand} from "../../src/audio-ui/mixer_model_area";
import {drawKnob, drawFader, faderY, hiCutLabel, KNOB_COLOURS, FADER_COLOURS, panLabel} from "../../src/audio-ui/mixer_draw";
import {engineChannelRows, MIXER_CHANGE_DELAY_MS, soundFlowing} from "../../src/audio-ui/mixer_model";
import {BAR_FRESH_MS, CLIP_HOLD_MS, drawMemberBar, METER_COLOURS, MeterStore} from "../../src/audio-ui/meters";
import type {EngineState} from "../../src/bridge/bridge";
import {createBridge, createPrototypeBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {Raster} from "../../src/gfx/raster";
import {sprite} from "../../src/gfx/sprites";
import {mixerRaster} from "../../src/gfx/state_sprites";
import {newCharacter, type Character} from "../../src/world/character";
import {createFakeHost, FakeError, type FakeHost} from "../fake-host/fake_host";
import type {Json} from "../fake-host/snapshot";
import {startMeterTicker} from "../fake-host/mixer_commands";
import {FakeClock, settle} from "../support/fake_clock";

// The monitor mix's model on the fake engine (or without one): its rows and
// members, the commands it sends and the local copy it keeps meanwhile, the
// batched usage report, the meters' ballistics and the small drawings.

type Member = Record<string, Json>;

/** The room of the presets with `extra` laid over the members of those ids, and more members appended. */
function roomWith(fake: FakeHost, extra: Record<number, Member>, more: Member[] = []): void {
  const room = fake.snapshot.room_state as Record<string, Json>;
  const members = (room.members as Member[]).map((m) => ({...m, ...extra[m.id as number]}));
  const channels = [...(fake.snapshot.channels as Json[]), ...more.map((m): Json => [m.id as number, {db: 0, hicut: 0, mute: false, pan: 0, solo: false}])];
  fake.setState({room_state: {...room, members: [...members, ...more]}, channels});
}

interface Page {
  clock: FakeClock;
  fake: FakeHost;
  store: PageState;
  model: MixerModel;
  notices: string[];
  others: Character[];
  player: Character;
  /** Runs the state loop once (300 ms). */
  read(): Promise<void>;
}

async function page(options: {live?: boolean; size?: number; band?: PrototypeBand} = {}): Promise<Page> {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(options.size ?? 4, "guest");
  const bridge = options.live === false ? createPrototypeBridge() : createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const notices: string[] = [];
  const player = newCharacter("", "me", 1, 1);
  const others: Character[] = [];
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {player, others}}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
    mixerModel: (deps) => createMixerModel(deps, {drawable: (r) => r as never, prototype: options.band}),
  };
  const deps = createRegistry({bridge, clock, storage: createStorage(() => null), win: {} as Window, store, appInfo: {} as never, version: {} as never}, factories);
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const read = async (): Promise<void> => {
    await settle();
    clock.advance(300);
    await settle();
  };
  return {clock, fake, store, model: deps.area("mixerModel"), notices, others, player, read};
}

const sentCommands = (fake: FakeHost, cmd: string) => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args);

describe("the channel rows", () => {
  it("list the other members, then backing tracks, then the running metronome, each by id; blocked members and myself left out", async () => {
    const {fake, store, model, read} = await page({size: 4});
    const metronomeOff = {id: 9, name: "", metronome: true};
    roomWith(fake, {3: {name: "<b>鼓手</b>"}}, [metronomeOff, {id: 7, name: "伴奏 song", pgm: {track: "music", of: 3}, account: "acct-9"}, {id: 5}]);
    fake.setState({blocked: ["acct-4", "acct-9"]});
    await read();
    // Member 4 is blocked; the backing track carries a blocked account and stays.
    expect(model.channelRows().map((r) => [r.key, r.kind, r.name])).toEqual([
      ["1", "member", "member1"],
      ["3", "member", "<b>鼓手</b>"],
      ["5", "member", "編號 5"],
      ["7", "backing", "伴奏 song"],
    ]);
    expect(model.channelRows()[3]!.pgm).toEqual({track: "music", of: 3});
    const room = fake.snapshot.room_state as Record<string, Json>;
    fake.setState({room_state: {...room, metronome: {...(room.metronome as Member), on: true}}});
    await read();
    expect(model.channelRows().map((r) => r.key)).toEqual(["1", "3", "5", "7", "9"]);
    expect(model.channelRows().at(-1)!.name).toBe("節拍器");
    // Settings come from the engine's pairs; a source without one reads the defaults.
    expect(engineChannelRows(store, {...store.state, channels: [[3, {db: -6, mute: true, solo: false, pan: 0.5, hicut: 20}], [5, "bad"]]}).slice(1, 3).map((r) => r.settings)).toEqual([
      {db: -6, mute: true, solo: false, pan: 0.5, hicut: 20},
      {db: 0, mute: false, solo: false, pan: 0, hicut: 0},
    ]);
  });

  it("without the engine: the scene's other characters, then 伴奏 and 節拍器 while they sound; changes stay in the page", async () => {
    let music = false;
    const band = {backingHasMusic: () => music, metronomeOn: () => true};
    const {fake, model, others} = await page({live: false, band});
    others.push(newCharacter("", "阿鼓", 2, 2), newCharacter("", "Bass", 3, 2));
    expect(model.channelRows().map((r) => [r.key, r.kind])).toEqual([["阿鼓", "member"], ["Bass", "member"], ["節拍器", "metronome"]]);
    music = true;
    expect(model.channelRows().map((r) => r.key)).toEqual(["阿鼓", "Bass", "伴奏", "節拍器"]);
    model.setChannel("Bass", {db: -12, solo: true});
    model.setMaster({mute: true});
    model.setSpace({reverb: 40});
    expect(model.channelRows()[1]!.settings).toEqual({db: -12, mute: false, solo: true, pan: 0, hicut: 0});
    expect([model.masterDb(), model.masterMute(), model.space()]).toEqual([0, true, {auto_pan: true, reverb: 40}]);
    expect(model.soundFlowing("Bass")).toBe(true);
    expect(fake.sent).toEqual([]);
  });
});

describe("changing the mix", () => {
  it("sends the channel, shows it at once, shows a refusal and yields to the engine's next state", async () => {
    const {fake, store, model, notices, read} = await page();
    model.setChannel("3", {db: -7.4, pan: -0.254, hicut: 50});
    // At once, in the snapshot's own pair shape, before any reply.
    expect(model.channel("3")).toEqual({db: -7.4, mute: false, solo: false, pan: -0.254, hicut: 50});
    expect((store.state!.channels as Json[]).find((c) => (c as Json[])[0] === 3)).toEqual([3, {db: -7.4, hicut: 50, mute: false, pan: -0.254, solo: false}]);
    await read();
    expect(sentCommands(fake, "mixer.channel")).toEqual([{source: 3, db: -7.4, pan: -0.254, hicut: 50}]);
    // The engine's mix word keeps whole dB and hundredths.
    expect(model.channel("3")).toEqual({db: -7, mute: false, solo: false, pan: -0.25, hicut: 50});

    fake.engine.on("mixer.channel", () => {
      throw new FakeError("failed", "這條沒收到");
    });
    model.setChannel("3", {mute: true, db: Number.NaN});
    expect(model.channel("3").mute).toBe(true);
    await settle();
    expect(notices).toEqual(["這條沒收到"]);
    // NaN never travels (as null, "unchanged") nor shows.
    expect(sentCommands(fake, "mixer.channel").at(-1)).toEqual({source: 3, mute: true});
    await read();
    expect(model.channel("3")).toEqual({db: -7, mute: false, solo: false, pan: -0.25, hicut: 50});
  });

  it("keeps the master's other part, and the room sound, as the engine writes them", async () => {
    const {fake, model, read} = await page();
    model.setMaster({db: -6.4});
    expect([model.masterDb(), model.masterMute()]).toEqual([-6.4, false]);
    model.setMaster({mute: true});
    expect([model.masterDb(), model.masterMute()]).toEqual([-6.4, true]);
    model.setSpace({reverb: 33.6, auto_pan: false});
    expect(model.space()).toEqual({auto_pan: false, reverb: 33.6});
    await read();
    expect(sentCommands(fake, "mixer.master")).toEqual([{db: -6.4}, {mute: true}]);
    expect([model.masterDb(), model.masterMute(), model.space()]).toEqual([-6, true, {auto_pan: false, reverb: 34}]);
  });

  it("reports quick changes to two members and the master once, each track once in first-use order", async () => {
    const {fake, model, clock} = await page();
    model.setChannel("1", {db: -3});
    clock.advance(900);
    model.setChannel("3", {db: -5});
    clock.advance(900);
    model.setMaster({db: 2});
    clock.advance(900);
    model.setChannel("1", {pan: 0.5});
    clock.advance(MIXER_CHANGE_DELAY_MS - 1);
    await settle();
    expect(fake.analytics).toEqual([]);
    clock.advance(1);
    await settle();
    expect(fake.analytics).toEqual([{name: "mixer_change", params: {track: "member,master"}}]);
    // Leaving the room sends what waits at once.
    model.queueMixerChange("metronome");
    model.flushMixerChange();
    model.flushMixerChange();
    await settle();
    expect(fake.analytics.map((a) => a.params.track)).toEqual(["member,master", "metronome"]);
  });
});

describe("the members the strips show", () => {
  it("are me first, then the other players by id, with their looks, channels, flags and link quality", async () => {
    const {fake, model, read} = await page({size: 4});
    roomWith(fake, {1: {gm: true, lost: true, muted: true, net: "wifi"}, 3: {seat: "audience"}}, [{id: 8, name: "metro", metronome: true}]);
    fake.setState({
      look: "h=bob,i=eg",
      looks: {"1": "i=d"},
      muted: true,
      blocked: ["acct-4"],
      channels: [[1, {db: -3, hicut: 0, mute: true, pan: 0, solo: true}]],
      quality: [
        {id: 2, up: {jitter_ms: 1.5, late_pct: 0, lost_pct: 2}, down: null},
        {id: 1, up: null, down: {jitter_ms: null, late_pct: 1, lost_pct: 0}},
      ],
    });
    await read();
    const list = model.mixerMembers();
    expect(list.map((m) => m.id)).toEqual(["me", 1]);
    expect(list[0]).toMatchObject({name: "member2", stripName: "member2", instrument: "eg", look: "h=bob,i=eg", sound: true, selfMuted: true, up: {jitter_ms: 1.5, late_pct: 0, lost_pct: 2}, down: null});
    expect(list[1]).toMatchObject({name: "[GM] member1", gm: true, look: "i=d", instrument: "d", muted: true, solo: true, lost: true, selfMuted: true, net: "wifi", up: null, down: {late_pct: 1, lost_pct: 0}});
  });

  it("hear a stream that arrives unpaused, and a backing track of mine while it plays", () => {
    const state = (extra: EngineState): EngineState => ({
      room_state: {you: 2, members: [{id: 1}, {id: 2}, {id: 5, pgm: {track: "music", of: 2}}, {id: 6, pgm: {track: "music", of: 1}}]},
      report: {streams: [{source: 1, paused: false}, {source: 6}, {source: 2, own: true}]},
      pgm: {playing: false},
      ...extra,
    });
    const cases: Array<[string, EngineState, number, boolean]> = [
      ["a stream", {}, 1, true],
      ["a paused stream", {report: {streams: [{source: 1, paused: true}]}}, 1, false],
      ["no stream", {}, 3, false],
      ["my own stream back is not another's", {}, 2, false],
      ["another's backing track by its stream", {}, 6, true],
      ["my backing track, stopped", {}, 5, false],
      ["my backing track, playing", {pgm: {playing: true}}, 5, true],
    ];
    for (const [what, extra, id, flowing] of cases) expect(soundFlowing(state(extra), id), what).toBe(flowing);
  });
});

describe("the meters", () => {
  const levels = (extra: EngineState = {}): EngineState => ({room_id: 42, stream_levels: [[3, -6]], monitor_level: -1, live_level: -1.1, input_levels: [-50, -9], inputs: [2], ...extra});

  it("fall 20 dB a second from the level a new state raised, and rise only above what shows", () => {
    const meters = new MeterStore();
    let state = levels();
    meters.advance(0, state);
    expect(["3", "master", "live-master", "me", "7"].map((k) => meters.level(k))).toEqual([-6, -1, -1.1, -9, -60]);
    meters.advance(500, state);
    expect(meters.level("3")).toBeCloseTo(-16, 9);
    // The same state object again raises nothing; a new one only where higher.
    meters.advance(500, state);
    state = levels({stream_levels: [[3, -20]], monitor_level: null});
    meters.advance(500, state);
    expect(meters.level("3")).toBeCloseTo(-16, 9);
    meters.advance(5000, state);
    expect(meters.level("master")).toBe(-60);
  });

  it("hold a master's clip a second from a level at or above −1.05 dB, and drop holds on a change of room", () => {
    const meters = new MeterStore();
    meters.advance(0, levels());
    expect([meters.clip("master"), meters.clip("live-master")]).toEqual([true, false]);
    meters.advance(CLIP_HOLD_MS - 1, levels({monitor_level: null}));
    expect(meters.clip("master")).toBe(true);
    meters.advance(CLIP_HOLD_MS, levels({monitor_level: null}));
    expect(meters.clip("master")).toBe(false);
    meters.advance(CLIP_HOLD_MS + 10, levels());
    meters.advance(CLIP_HOLD_MS + 20, levels({room_id: 43, monitor_level: null}));
    expect(meters.clip("master")).toBe(false);
  });

  it("give the audience a member's bar while fresh, its clip held a second after the last loud level", () => {
    const meters = new MeterStore();
    meters.advance(0, levels());
    meters.takeStreamLevels([[3, -0.5], [4, -30], [5, null]], 0, true);
    expect(meters.memberBar(3, 0)).toEqual({fill: 1, clip: true, dB: -0.5});
    expect(meters.memberBar(4, 0)).toEqual({fill: 0.5, clip: false, dB: -30});
    expect(meters.memberBar(5, 0)).toBeNull();
    meters.takeStreamLevels([[3, -30], [4, -30]], 600, true);
    expect(meters.memberBar(3, 999)).toMatchObject({fill: 1, clip: true});
    expect(meters.memberBar(3, 1000)).toEqual({fill: 0.5, clip: false, dB: -30});
    expect(meters.memberBar(4, 600 + BAR_FRESH_MS - 1)).not.toBeNull();
    expect(meters.memberBar(4, 600 + BAR_FRESH_MS)).toBeNull();
    // A member gone drops its clip; a listener no more drops every bar.
    meters.takeStreamLevels([[3, 0]], 700, true);
    meters.takeStreamLevels([[4, -30]], 710, true);
    expect(meters.memberBar(3, 720)).toEqual({fill: 1, clip: false, dB: 0});
    meters.takeStreamLevels([[4, -30]], 720, false);
    expect(meters.memberBar(4, 720)).toBeNull();
  });

  it("follow the fake engine's meters every 100 ms: the shown levels from each new state, falling once it stops", async () => {
    const {fake, model, clock, read, store} = await page();
    const events: string[] = [];
    void fake.host.listen("tv", (e) => void events.push(JSON.parse(e.payload as string).type));
    const stop = startMeterTicker(fake, clock, (tick) => ({stream_levels: [[1, -10 - tick], [3, null]], monitor_level: -0.5, live_level: null, input_levels: [-30]}));
    clock.advance(250);
    expect(events.filter((t) => t === "meters")).toHaveLength(2);
    await read();
    model.advanceMeters(clock.now());
    // The last state the store read: a tick's level.
    const read1 = ((store.state!.stream_levels as Json[][])[0]![1]) as number;
    expect(read1).toBeLessThan(-10);
    expect(["1", "3", "master", "live-master", "me"].map((k) => model.meterLevel(k))).toEqual([read1, -60, -0.5, -60, -30]);
    expect([model.meterClip("master"), model.meterClip("live-master")]).toEqual([true, false]);
    stop();
    clock.advance(1000);
    model.advanceMeters(clock.now());
    expect(events.filter((t) => t === "meters")).toHaveLength(5);
    expect(model.meterLevel("master")).toBe(-20.5);
    expect(model.meterClip("master")).toBe(false);
  });

  it("reach the page's stream levels while the member views as audience, and draw bars over the other players only", async () => {
    const {fake, model, read, player, clock} = await page({size: 3});
    const figure = (id: number | undefined): Character => Object.assign(newCharacter("", `m${id}`, 2, 2), {id});
    fake.meters({stream_levels: [[1, -12]]});
    expect(model.memberBar(1)).toBeNull();
    expect(model.levelBarLift(figure(1))).toBe(0);
    roomWith(fake, {3: {seat: "audience"}});
    fake.setState({audience_view: true});
    await read();
    fake.meters({stream_levels: [[1, -12], [3, -6]]});
    expect(model.memberBar(1)).toEqual({fill: 0.8, clip: false, dB: -12});
    expect([figure(1), figure(3), figure(undefined), player, figure(77)].map((c) => model.levelBarLift(c))).toEqual([LEVEL_BAR_LIFT, 0, 0, 0, LEVEL_BAR_LIFT]);
    // The world's hook draws it on whole canvas dots of the frame's scale, under the name.
    const dots = new Raster(200, 40);
    const ctx = {...rasterContext(dots), getTransform: () => ({a: 2}), canvas: {width: 200}};
    model.drawLevelBar(ctx as never, figure(1), 50, 10);
    model.drawLevelBar(ctx as never, figure(3), 20, 2);
    expect([dots.hexAt(70, 20), dots.hexAt(72, 22), dots.hexAt(72 + 2 * 22, 22), dots.hexAt(72 + 2 * 23, 22), dots.hexAt(42, 6)]).toEqual([METER_COLOURS.edge, METER_COLOURS.green, METER_COLOURS.orange, METER_COLOURS.track, ""]);
    clock.advance(BAR_FRESH_MS);
    expect(model.memberBar(1)).toBeNull();
  });
});

/** A 2D context that paints onto a raster (straight dots, one per unit). */
function rasterContext(raster: Raster) {
  return {
    fillStyle: "#000000" as string | CanvasGradient | CanvasPattern,
    fillRect(x: number, y: number, w: number, h: number) {
      raster.rect(x, y, w, h, this.fillStyle as string);
    },
    save() {},
    restore() {},
    setTransform() {},
  };
}

describe("the drawings", () => {
  it("label hi-cut and pan as the strip shows them", () => {
    const cases: Array<[number, string]> = [[0, "OFF"], [1, "16k"], [50, "5.7k"], [100, "2.0k"], [-5, "OFF"], [Number.NaN, "OFF"], [150, "2.0k"]];
    expect(cases.map(([v]) => hiCutLabel(v))).toEqual(cases.map(([, label]) => label));
    expect([0.004, -0.004, -0.25, 0.4, 1].map(panLabel)).toEqual(["中", "中", "左 25", "右 40", "右 100"]);
  });

  it("draw a knob's pointer by its value and light its mark at the centre", () => {
    const at = (value: number, centre: boolean): Raster => {
      const r = new Raster(20, 24);
      drawKnob(rasterContext(r) as never, 10, 14, value, centre);
      return r;
    };
    const up = at(0, true);
    expect([up.hexAt(10, 9), up.hexAt(10, 13), up.hexAt(9, 5), up.hexAt(10, 6), up.hexAt(4, 14)]).toEqual([KNOB_COLOURS.pointer, KNOB_COLOURS.pointer, KNOB_COLOURS.centre, KNOB_COLOURS.centre, KNOB_COLOURS.rim]);
    // Upper left lit, lower right in the body's colour, the rim all round.
    expect([up.hexAt(6, 11), up.hexAt(12, 17), up.hexAt(15, 14), up.hexAt(10, 19)]).toEqual([KNOB_COLOURS.light, KNOB_COLOURS.body, KNOB_COLOURS.rim, KNOB_COLOURS.rim]);
    const left = at(-1, false);
    // −1 turns 135° to the lower left; the mark goes dim.
    expect([left.hexAt(6, 17), left.hexAt(10, 9), left.hexAt(9, 5)]).toEqual([KNOB_COLOURS.pointer, KNOB_COLOURS.light, KNOB_COLOURS.mark]);
    const right = at(1, false);
    expect(right.hexAt(13, 17)).toBe(KNOB_COLOURS.pointer);
  });

  it("draw a fader's cap at its level (the bottom for −∞), with the 0 dB tick thick and gold", () => {
    const draw = (dB: number, fill = 0.5): Raster => {
      const r = new Raster(40, 80);
      drawFader(rasterContext(r) as never, 20, dB, fill, 10, 54);
      return r;
    };
    const zero = faderY(0, 10, 54);
    expect([faderY(24, 10, 54), zero, faderY(-30, 10, 54), faderY(-60, 10, 54), faderY(Number.NaN, 10, 54)]).toEqual([10, 34, 64, 64, 64]);
    const r = draw(0);
    expect([r.hexAt(20, zero - 4), r.hexAt(20, zero - 2), r.hexAt(14, zero), r.hexAt(26, zero + 4)]).toEqual([FADER_COLOURS.capTop, FADER_COLOURS.cap, FADER_COLOURS.capLine, FADER_COLOURS.capBottom]);
    // Ticks outside the cap: 0 dB two dots thick and long, ±6 dB short.
    expect([r.hexAt(8, zero), r.hexAt(8, zero + 1), r.hexAt(30, zero + 1), r.hexAt(9, faderY(6, 10, 54)), r.hexAt(8, faderY(6, 10, 54))]).toEqual([FADER_COLOURS.zero, FADER_COLOURS.zero, FADER_COLOURS.zero, FADER_COLOURS.tick, ""]);
    const bottom = draw(-60);
    expect(bottom.hexAt(20, 64 - 4)).toBe(FADER_COLOURS.capTop);
    // The slot is lit from the bottom by the meter's fill, in its colour.
    expect([bottom.hexAt(20, 50), bottom.hexAt(19, 50), r.hexAt(20, 16)]).toEqual([METER_COLOURS.green, FADER_COLOURS.slot, FADER_COLOURS.slot]);
    // A full meter: red over −3 dB, orange over −12 dB, green below.
    const full = draw(-60, 1);
    expect([full.hexAt(20, 12), full.hexAt(20, 18), full.hexAt(20, 30)]).toEqual([METER_COLOURS.red, METER_COLOURS.orange, METER_COLOURS.green]);
  });

  it("draw a member's bar lit by its fill, coloured by level, red while clipping, kept on the canvas", () => {
    const bar = (fill: number, clip: boolean, x = 20, base = 1): Raster => {
      const r = new Raster(60, 12);
      drawMemberBar(rasterContext(r) as never, base, x, 2, 1, {fill, clip, dB: 0}, 60);
      return r;
    };
    const most = bar(0.9, false);
    // Centred on 20: the edge from 5 to 34, segment i at 6 + i (lit while i / 28 < fill).
    expect([most.hexAt(5, 2), most.hexAt(34, 6), most.hexAt(6, 3), most.hexAt(6 + 22, 5), most.hexAt(6 + 25, 3), most.hexAt(6 + 26, 3)]).toEqual([METER_COLOURS.edge, METER_COLOURS.edge, METER_COLOURS.green, METER_COLOURS.orange, METER_COLOURS.orange, METER_COLOURS.track]);
    expect([bar(1, false).hexAt(6 + 26, 3), bar(1, false).hexAt(6 + 27, 3)]).toEqual([METER_COLOURS.orange, METER_COLOURS.red]);
    expect(bar(0.2, true).hexAt(6, 3)).toBe(METER_COLOURS.red);
    expect([bar(1, false, 2).hexAt(0, 2), bar(1, false, 58).hexAt(59, 2), bar(1, false, 58).hexAt(29, 2)]).toEqual([METER_COLOURS.edge, METER_COLOURS.edge, ""]);
    // Two canvas dots a dot at base 2: (15, 2) is (30, 4), the bar's left edge 0.
    const big = bar(1, false, 15, 2);
    expect([big.hexAt(0, 4), big.hexAt(1, 6), big.hexAt(2, 6), big.hexAt(3, 7), big.hexAt(4, 6), big.hexAt(2, 5)]).toEqual([METER_COLOURS.edge, METER_COLOURS.edge, METER_COLOURS.green, METER_COLOURS.green, METER_COLOURS.green, METER_COLOURS.edge]);
  });

  it("repaints the mixer sprite only when a channel's level, mute or solo changed", async () => {
    const {model, read, fake} = await page({size: 3});
    model.mixerSprite();
    const first = sprite("mixer");
    expect(first).toEqual(mixerRaster([{key: "1", db: 0, mute: false, solo: false}, {key: "3", db: 0, mute: false, solo: false}]));
    model.setChannel("3", {pan: 0.5});
    expect(model.mixerSprite()).toBe("mixer");
    expect(sprite("mixer")).toBe(first);
    model.setChannel("3", {solo: true});
    model.mixerSprite();
    expect(sprite("mixer")).not.toBe(first);
    expect(sprite("mixer")).toEqual(mixerRaster([{key: "1", db: 0, mute: false, solo: false}, {key: "3", db: 0, mute: false, solo: true}]));
    await read();
    expect(fake.failures).toEqual([]);
  });
});
