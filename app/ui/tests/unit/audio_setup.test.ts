import {describe, expect, it} from "vitest";
import {createAudioSetup} from "../../src/audio-ui/audio_setup_area";
import {BLINK_MS, LIST_EVERY_MS, SETUP_COLOURS, SETUP_HINTS, SetupDialogs, type SetupDeps} from "../../src/audio-ui/setup_dialog";
import {errorLines, detailLines, INSTALL_VALUE, litSegments, menuValue, menuWindow, type DeviceChoice} from "../../src/audio-ui/setup_model";
import type {Deps} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {SWITCHING_TEXT} from "../../src/core/state";
import {registeredPanel, type PanelApi, type PressControl, type TextOptions} from "../../src/panels/device";
import {DEVICE_LISTS, DAW_DEVICE_NAME, type FakeDevice} from "../fake-host/device_commands";
import {EngineRefusal} from "../fake-host/engine_words";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";

// The dialogs draw through a recording panel api: every control, text and
// fill of one frame, as the device module would collect them.
interface Frame {
  presses: PressControl[];
  texts: Array<{text: string; x: number; y: number; options: TextOptions}>;
  fills: Array<{x: number; y: number; w: number; h: number; colour: string}>;
  buttons: Array<{x: number; y: number; w: number; h: number; on: boolean}>;
  icons: string[];
}

function drawFrame(draw: (api: PanelApi) => void): Frame {
  const frame: Frame = {presses: [], texts: [], fills: [], buttons: [], icons: []};
  const api: PanelApi = {
    value: () => 0,
    press: (control) => void frame.presses.push(control),
    text: (text, x, y, options = {}) => void frame.texts.push({text, x, y, options}),
    icon: (name) => void frame.icons.push(name),
    cover: (x, y, w, h) => {
      frame.texts = frame.texts.filter((t) => !(t.x >= x && t.x < x + w && t.y >= y && t.y < y + h));
    },
    button: (x, y, w, h, on) => void frame.buttons.push({x, y, w, h, on}),
    lcd: (x, y, w, h, colour = "lcd") => void frame.fills.push({x, y, w, h, colour}),
    fill: (x, y, w, h, colour) => void frame.fills.push({x, y, w, h, colour}),
  };
  draw(api);
  return frame;
}

const ids = (frame: Frame): string[] => frame.presses.map((p) => p.id);
const control = (frame: Frame, id: string): PressControl => {
  const found = frame.presses.find((p) => p.id === id);
  if (found === undefined) throw new Error(`no control ${id} in ${ids(frame).join(", ")}`);
  return found;
};
const textsIn = (frame: Frame, box: {x: number; y: number; w: number; h: number}): string[] =>
  frame.texts.filter((t) => t.x >= box.x && t.x < box.x + box.w && t.y >= box.y && t.y <= box.y + box.h).map((t) => t.text);
/** Fills of `colour` that make a one-dot frame around the box. */
const framed = (frame: Frame, box: {x: number; y: number; w: number}, colour: string): boolean =>
  frame.fills.some((f) => f.colour === colour && f.x === box.x - 1 && f.y === box.y - 1 && f.w === box.w + 2 && f.h === 1);

interface Rig {
  fake: FakeHost;
  clock: FakeClock;
  dialogs: SetupDialogs;
  notices: string[];
  banner: string[];
  opened: string[];
  switching: {on: boolean};
  hover: {id: string | null};
  instrument: {code: string; sent: string[]};
  frame(): Frame;
  press(id: string): Promise<void>;
  sent(cmd: string): unknown[];
}

/** The dialogs on a fake engine running `device` of `list` (none: no device yet). */
async function rig(options: {list?: readonly FakeDevice[]; device?: string | null; installable?: boolean; live?: boolean; echo?: number[]} = {}): Promise<Rig> {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.signedIn();
  const list = options.list ?? DEVICE_LISTS.jack!;
  if (options.device === null) fake.devices.list = list.map((d) => ({...d}));
  else fake.devices.use(options.device ?? list[0]!.name, list);
  const bridge = createBridge({host: fake.host, clock});
  const notices: string[] = [];
  const banner: string[] = [];
  const opened: string[] = [];
  const switching = {on: false};
  const hover = {id: null as string | null};
  const instrument = {code: "", sent: [] as string[]};
  const deps: SetupDeps = {
    clock,
    live: () => options.live ?? true,
    state: () => fake.snapshot,
    request: (path, body) => (bridge.native ? bridge.api(path, body) : Promise.reject(new Error("no shell"))),
    report: (name, params) => bridge.report(name, params),
    notice: (text) => void notices.push(text),
    banner: {show: (text) => void banner.push(`show ${text}`), hide: () => void banner.push("hide")},
    markSwitching: (on) => void (switching.on = on),
    echoNotice: () => options.echo ?? [],
    instrument: () => instrument.code,
    setInstrument: (code) => {
      instrument.sent.push(code);
      instrument.code = code;
      return Promise.resolve();
    },
    installable: () => options.installable ?? false,
    install: () => {
      notices.push("install");
      return Promise.resolve();
    },
    openPanel: (kind) => void opened.push(`open ${kind}`),
    closePanel: () => void opened.push("close"),
    textWidth: (text, scale) => [...text].length * 6 * scale,
    hovered: () => hover.id,
    focused: () => null,
  };
  const dialogs = new SetupDialogs(deps);
  dialogs.open();
  await settle();
  const r: Rig = {
    fake,
    clock,
    dialogs,
    notices,
    banner,
    opened,
    switching,
    hover,
    instrument,
    frame: () => drawFrame((api) => dialogs.draw(api)),
    async press(id) {
      control(r.frame(), id).onPress();
      await settle();
      await settle();
    },
    sent: (cmd) => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args),
  };
  r.frame();
  await settle();
  return r;
}

describe("input meters and channel buttons", () => {
  it("20 channels make 3 pages of 8; a loud unselected channel 17 frames ▶ on the first page", async () => {
    const r = await rig({device: "UMC1820"});
    (r.fake.snapshot.input_levels as number[])[16] = -10;
    let frame = r.frame();
    expect(ids(frame).filter((id) => /^in[0-9]+$/.test(id))).toEqual(["in1", "in2", "in3", "in4", "in5", "in6", "in7", "in8"]);
    // Several pages: 24-dot buttons from x 24, 26 apart, with the arrows.
    expect(control(frame, "in2")).toMatchObject({x: 50, y: 93, w: 24, h: 10});
    expect(ids(frame)).not.toContain("in-prev");
    expect(framed(frame, control(frame, "in-next"), SETUP_COLOURS.active)).toBe(true);
    await r.press("in-next");
    frame = r.frame();
    expect(ids(frame)).toContain("in-prev");
    expect(framed(frame, control(frame, "in-next"), SETUP_COLOURS.active)).toBe(true);
    await r.press("in-next");
    frame = r.frame();
    expect(ids(frame).filter((id) => /^in[0-9]+$/.test(id))).toEqual(["in17", "in18", "in19", "in20"]);
    expect(ids(frame)).not.toContain("in-next");
    // On its own page the loud channel's button is framed instead.
    expect(framed(frame, control(frame, "in17"), SETUP_COLOURS.active)).toBe(true);
    expect(framed(frame, control(frame, "in-prev"), SETUP_COLOURS.active)).toBe(false);
  });

  it("one page: 26-dot buttons from x 14, 29 apart, no arrows; a selected channel is lit", async () => {
    const r = await rig({device: "Scarlett 2i2 USB"});
    const frame = r.frame();
    expect(control(frame, "in2")).toMatchObject({x: 43, w: 26});
    expect(ids(frame)).not.toContain("in-next");
    const lit = frame.buttons.filter((b) => b.y === 93 && b.on).map((b) => b.x);
    expect(lit).toEqual([14]);
  });

  it("an echo channel reads 回送 in a violet frame and cannot be pressed; a selected one still can", async () => {
    const r = await rig({device: "Scarlett 2i2 USB"});
    r.fake.setState({returns: [2]});
    const frame = r.frame();
    expect(ids(frame)).not.toContain("in2");
    expect(textsIn(frame, {x: 43, y: 93, w: 26, h: 10})).toEqual(["回送"]);
    expect(framed(frame, {x: 43, y: 93, w: 26}, SETUP_COLOURS.echo)).toBe(true);
    r.fake.setState({returns: [1]});
    expect(ids(r.frame())).toContain("in1");
  });

  it("a press toggles the channel, kept sorted and never emptied, and reports it", async () => {
    const r = await rig({device: "UMC1820"});
    await r.press("in3");
    expect(r.fake.snapshot.inputs).toEqual([1, 3]);
    await r.press("in2");
    await r.press("in1");
    await r.press("in3");
    expect(r.sent("input.set")).toEqual([{channels: [1, 3]}, {channels: [1, 2, 3]}, {channels: [2, 3]}, {channels: [2]}]);
    // The only channel stays: nothing is sent.
    await r.press("in2");
    expect(r.sent("input.set")).toHaveLength(4);
    expect(r.fake.analytics.filter((a) => a.name === "audio_setup_change")).toHaveLength(4);
    expect(r.fake.analytics[0]).toEqual({name: "audio_setup_change", params: {what: "input"}});
  });

  it.each([
    [null, 0],
    [-60, 0],
    [-61, 0],
    [-30, 4],
    [-4, 7],
    [0, 8],
    [6, 8],
  ])("a level of %s dB lights %i segments", (level, lit) => {
    expect(litSegments(level)).toBe(lit);
  });
});

describe("the summary, stereo and re-detection", () => {
  it("stereo is offered only with a pair, and turns the engine's switch", async () => {
    const r = await rig({device: "Scarlett 2i2 USB"});
    expect(ids(r.frame())).not.toContain("stereo");
    await r.press("in2");
    await r.press("stereo");
    expect(r.fake.snapshot).toMatchObject({inputs: [1, 2], stereo: true});
    const frame = r.frame();
    expect(frame.buttons.find((b) => b.x === 146)?.on).toBe(true);
    expect(textsIn(frame, {x: 14, y: 51, w: 10, h: 12})).toEqual(["Input 1、2 · 立體聲 1/2"]);
    await r.press("stereo");
    expect(r.sent("input.set").at(-1)).toEqual({channels: [1, 2], stereo: false});
  });

  it("re-detection sends channel null; with nothing selected the summary blinks every 500 ms", async () => {
    const r = await rig({device: "Scarlett 2i2 USB"});
    await r.press("redetect");
    expect(r.sent("input.set")).toEqual([{channel: null}]);
    expect(r.fake.snapshot.inputs).toEqual([]);
    const colourOf = (): string | undefined => r.frame().texts.find((t) => t.text === "偵測中:彈一下樂器,或直接按一軌")?.options.color;
    const first = colourOf();
    r.clock.advance(BLINK_MS);
    expect([first, colourOf()].sort()).toEqual([SETUP_COLOURS.blinkOff, SETUP_COLOURS.blinkOn].sort());
    expect(r.frame().texts.find((t) => t.y === 59)?.options).toMatchObject({scale: 1.5, round: true});
  });

  it("an echo notice takes the summary's place in red", async () => {
    const r = await rig({device: "Scarlett 2i2 USB", echo: [2]});
    const text = r.frame().texts.find((t) => t.y === 59)!;
    expect(text).toMatchObject({text: "Input 2 是耳機裡的聲音(回送),已經不送", x: 54, options: {color: SETUP_COLOURS.error}});
  });
});

describe("output pairs", () => {
  it.each([
    ["UMC1820", 6, [["1/2", 52], ["3/4", 70], ["5/6", 88]] as Array<[string, number]>, 16],
    ["Odd Seven", 7, [["1/2", 52], ["3/4", 70], ["5/6", 88], ["7", 106]] as Array<[string, number]>, 16],
  ])("%s with %i outputs", async (device, _outputs, pairs: Array<[string, number]>, width) => {
    const r = await rig({device});
    const frame = r.frame();
    const shown = frame.presses.filter((p) => /^out[0-9]+$/.test(p.id));
    expect(shown.map((p) => [textsIn(frame, p)[0], p.x])).toEqual(pairs);
    expect(shown.every((p) => p.w === width && p.y === 146 && p.h === 12)).toBe(true);
    expect(frame.buttons.find((b) => b.x === 52 && b.y === 146)?.on).toBe(true);
    // Apply (unchanged: greyed) runs from the pairs' end to x 176.
    expect(frame.buttons.find((b) => b.y === 146 && b.x === pairs.at(-1)![1] + width + 2)?.w).toBe(176 - (pairs.at(-1)![1] + width + 2));
    await r.press("out3");
    expect(r.sent("output.set")).toEqual([{channels: [3, 4]}]);
    expect(r.fake.snapshot.outputs).toEqual([3, 4]);
    expect(r.fake.analytics.at(-1)).toEqual({name: "audio_setup_change", params: {what: "output"}});
    // Over a pair the hint line says what the pairs are.
    expect(r.dialogs.hint()).toBe(SETUP_HINTS.plain);
    r.hover.id = "out3";
    expect(r.dialogs.hint()).toBe(SETUP_HINTS.pairs);
  });

  it("two outputs, or a choice moved away from the engine's device, show no pairs", async () => {
    const pairs = (frame: Frame): string[] => ids(frame).filter((id) => /^out[0-9]+$/.test(id));
    expect(pairs((await rig({device: "Scarlett 2i2 USB"})).frame())).toEqual([]);
    const r = await rig({device: "UMC1820"});
    await r.press("input-row");
    await r.press(`menu-row:2`);
    expect(pairs(r.frame())).toEqual([]);
  });

  it("a refused output goes to the notice line", async () => {
    const r = await rig({device: "UMC1820"});
    r.fake.engine.on("output.set", () => {
      throw new EngineRefusal("failed", "輸出要在 1–2 之間");
    });
    await r.press("out5");
    expect(r.notices).toEqual(["輸出要在 1–2 之間"]);
  });
});

describe("the device menus", () => {
  it("Linux's systems plus the DAW link: each device named with its system; the DAW link plays back to itself and locks the output", async () => {
    const list = [...DEVICE_LISTS.linux!, {backend: "DAW", inputs: 2, name: DAW_DEVICE_NAME, outputs: 2}];
    const r = await rig({list, device: "Scarlett 2i2 USB"});
    await r.press("input-row");
    let frame = r.frame();
    const rows = frame.presses.filter((p) => p.id.startsWith("menu-row:"));
    expect(rows.map((p) => textsIn(frame, p)[0])).toEqual([
      "Built-in Audio Analog Stereo · PulseAudio",
      "Scarlett 2i2 USB · JACK",
      "hw:CARD=USB,DEV=0 · ALSA",
      `${DAW_DEVICE_NAME} · DAW`,
    ]);
    // Stacked upward, the lowest ending just above the input row; above everything else.
    expect(rows.map((p) => p.y)).toEqual([70, 81, 92, 103]);
    expect(rows.every((p) => p.top === true && p.x === 52 && p.w === 176 && p.h === 11)).toBe(true);
    expect(frame.fills.find((f) => f.y === 81 && f.w === 176)?.colour).toBe(SETUP_COLOURS.menuCurrent);
    expect(control(frame, "menu-close")).toMatchObject({x: 0, y: 20, w: 256, h: 156, top: true});
    // The texts under the menu are covered.
    expect(textsIn(frame, {x: 52, y: 70, w: 176, h: 44}).every((t) => rows.some((p) => textsIn(frame, p)[0] === t))).toBe(true);
    // The output menu offers the input's system only.
    await r.press("menu-close");
    await r.press("output-row");
    frame = r.frame();
    expect(frame.presses.filter((p) => p.id.startsWith("menu-row:")).map((p) => textsIn(frame, p)[0])).toEqual(["跟輸入同一個", "Scarlett 2i2 USB · JACK"]);
    await r.press("menu-row:1");
    expect(r.dialogs.choice.output).toBe("Scarlett 2i2 USB");
    // The DAW link as the input resets the output and keeps the menu shut.
    await r.press("input-row");
    await r.press("menu-row:3");
    expect(r.dialogs.choice).toEqual({input: DAW_DEVICE_NAME, output: null, backend: "DAW"});
    frame = r.frame();
    expect(ids(frame)).not.toContain("output-row");
    expect(textsIn(frame, {x: 52, y: 130, w: 176, h: 13})).toEqual(["播回 DAW(外掛)"]);
  });

  it("the installer entry shows where the plug-in can be installed and no DAW link exists; choosing it installs and never switches", async () => {
    const r = await rig({list: DEVICE_LISTS.jack, installable: true});
    await r.press("input-row");
    const frame = r.frame();
    const rows = frame.presses.filter((p) => p.id.startsWith("menu-row:"));
    expect(textsIn(frame, rows.at(-1)!)).toEqual(["＋ 安裝 DAW 外掛…"]);
    await r.press(rows.at(-1)!.id);
    expect(r.notices).toEqual(["install"]);
    expect(r.dialogs.menu).toBeNull();
    expect(r.dialogs.choice.input).toBe("Scarlett 2i2 USB");
    expect(r.sent("device.set")).toEqual([]);
    const withDaw = await rig({list: DEVICE_LISTS.daw, installable: true});
    await withDaw.press("input-row");
    expect(withDaw.frame().texts.map((t) => t.text)).not.toContain("＋ 安裝 DAW 外掛…");
  });

  it("an ASIO driver resets the output to itself and locks the output row while other systems exist; one without channels is grey", async () => {
    const r = await rig({list: DEVICE_LISTS.asio, device: "Microphone (USB Audio)"});
    expect(r.dialogs.hint()).toBe(SETUP_HINTS.wasapiSeveral);
    await r.press("output-row");
    await r.press("menu-row:1");
    expect(r.dialogs.choice.output).toBe("Microphone (USB Audio)");
    await r.press("input-row");
    let frame = r.frame();
    const grey = frame.texts.find((t) => t.text === "Generic Low Latency ASIO Driver · ASIO(讀不到軌數)");
    expect(grey?.options.color).toBe(SETUP_COLOURS.grey);
    await r.press("menu-row:1");
    expect(r.dialogs.choice).toEqual({input: "Focusrite USB ASIO", output: null, backend: "ASIO"});
    frame = r.frame();
    expect(ids(frame)).not.toContain("output-row");
    expect(textsIn(frame, {x: 52, y: 130, w: 176, h: 13})).toEqual(["跟輸入同一個(ASIO 只能開一個驅動)"]);
    expect(frame.fills.find((f) => f.x === 52 && f.y === 130)?.colour).toBe(SETUP_COLOURS.rowShut);
    await r.press("apply");
    expect(r.sent("device.set")).toEqual([{input: "Focusrite USB ASIO", backend: "asio"}]);
  });

  it.each([
    [5, 0, {first: 0, shown: 5, up: false, down: false}],
    [7, 3, {first: 0, shown: 7, up: false, down: false}],
    [8, 0, {first: 0, shown: 6, up: false, down: true}],
    [8, 6, {first: 2, shown: 6, up: true, down: false}],
    [20, 6, {first: 6, shown: 6, up: true, down: true}],
  ])("%i values from %i: %j", (count, first, view) => {
    expect(menuWindow(count, first)).toEqual(view);
  });

  it("a long menu scrolls by a page; Esc closes the menu first and is used", async () => {
    const list: FakeDevice[] = Array.from({length: 9}, (_, i) => ({backend: "JACK", inputs: 2, name: `Box ${i + 1}`, outputs: 2}));
    const r = await rig({list, device: "Box 1"});
    await r.press("input-row");
    let frame = r.frame();
    expect(frame.presses.filter((p) => p.id.startsWith("menu-row:")).map((p) => p.id)).toEqual(["menu-row:0", "menu-row:1", "menu-row:2", "menu-row:3", "menu-row:4", "menu-row:5"]);
    expect(textsIn(frame, control(frame, "menu-down"))).toEqual(["▼ 下面還有"]);
    expect(control(frame, "menu-down").y).toBe(114 - 7 * 11);
    await r.press("menu-down");
    frame = r.frame();
    expect(frame.presses.filter((p) => p.id.startsWith("menu-row:")).map((p) => p.id).at(-1)).toBe("menu-row:8");
    expect(ids(frame)).toContain("menu-up");
    const panel = r.dialogs.setupPanel();
    const escape = {key: "Escape"} as KeyboardEvent;
    expect(panel.onKey!(escape)).toBe(true);
    expect(r.dialogs.menu).toBeNull();
    expect(panel.onKey!(escape)).toBe(false);
  });
});

describe("the hint line", () => {
  it.each([
    ["an interface on Linux", DEVICE_LISTS.jack, "Scarlett 2i2 USB", null, SETUP_HINTS.plain],
    ["the pointer over an output pair", DEVICE_LISTS.jack, "UMC1820", "out5", SETUP_HINTS.pairs],
    ["WASAPI beside ASIO", DEVICE_LISTS.asio, "Microphone (USB Audio)", null, SETUP_HINTS.wasapiSeveral],
    ["WASAPI alone", DEVICE_LISTS.asio!.slice(0, 1), "Microphone (USB Audio)", null, SETUP_HINTS.wasapi],
    ["over a control that is no pair", DEVICE_LISTS.jack, "UMC1820", "output-row", SETUP_HINTS.plain],
  ])("%s", async (_name, list, device, hovered, hint) => {
    const r = await rig({list, device});
    r.hover.id = hovered;
    expect(r.dialogs.setupPanel().hint).toBe(hint);
  });
});

describe("applying and switching the device", () => {
  it("套用 only when the choice differs from the engine's device; the switch closes the dialog, shows the banner and sends device.set", async () => {
    const r = await rig({list: DEVICE_LISTS.jack, device: "Scarlett 2i2 USB"});
    let frame = r.frame();
    expect(ids(frame)).not.toContain("apply");
    expect(frame.texts.map((t) => t.text)).toContain("沒有變更");
    await r.press("input-row");
    await r.press("menu-row:1");
    frame = r.frame();
    expect(frame.texts.map((t) => t.text)).toContain("套用");
    await r.press("apply");
    expect(r.opened).toEqual(["close"]);
    expect(r.switching.on).toBe(true);
    expect(r.banner).toEqual([`show ${SWITCHING_TEXT}`]);
    expect(r.sent("device.set")).toEqual([{input: "UMC1820"}]);
    expect(r.fake.analytics.at(-1)).toEqual({name: "audio_setup_change", params: {what: "device"}});
    r.clock.advance(100);
    expect(r.fake.snapshot.switching).toBe("UMC1820");
    r.clock.advance(300);
    expect(r.fake.snapshot).toMatchObject({switching: null, device: "UMC1820"});
  });

  it("a refused switch takes the banner down and shows the engine's words", async () => {
    const r = await rig({list: DEVICE_LISTS.jack, device: "Scarlett 2i2 USB"});
    r.dialogs.choice = {input: " ", output: null, backend: "JACK"};
    await r.press("apply");
    expect(r.banner).toEqual([`show ${SWITCHING_TEXT}`, "hide"]);
    expect(r.switching.on).toBe(false);
    expect(r.notices).toEqual(["要選一台輸入裝置"]);
  });

  it("the engine's new device is adopted unless the player moved the choice away from the one seen", async () => {
    const r = await rig({list: DEVICE_LISTS.jack, device: "Scarlett 2i2 USB"});
    r.fake.devices.use("Odd Seven");
    r.frame();
    expect(r.dialogs.choice.input).toBe("Odd Seven");
    r.dialogs.choose("input", menuValue("JACK", "UMC1820"));
    r.fake.devices.use("Scarlett 2i2 USB");
    r.frame();
    expect(r.dialogs.choice.input).toBe("UMC1820");
    // Opening afresh forgets what was seen: the engine's device again.
    r.dialogs.open();
    expect(r.dialogs.choice.input).toBe("Scarlett 2i2 USB");
  });

  it("without a device the devices are listed once per 2 s and the first with inputs is preselected", async () => {
    const r = await rig({list: DEVICE_LISTS.asio, device: null});
    expect(r.sent("devices.list")).toHaveLength(1);
    expect(r.dialogs.choice).toEqual({input: "Microphone (USB Audio)", output: null, backend: "WASAPI"});
    r.frame();
    r.clock.advance(LIST_EVERY_MS - 1);
    r.frame();
    await settle();
    expect(r.sent("devices.list")).toHaveLength(1);
    r.clock.advance(1);
    r.frame();
    await settle();
    expect(r.sent("devices.list")).toHaveLength(2);
    // The engine's DAW offer coming or going lists them again.
    r.fake.devices.use("Microphone (USB Audio)");
    r.frame();
    for (let i = 0; i < 5; i++) await settle();
    const listed = r.sent("devices.list").length;
    r.fake.setState({daw_offer: true});
    r.frame();
    await settle();
    expect(r.sent("devices.list")).toHaveLength(listed + 1);
  });

  it("without the engine: only the prototype box", async () => {
    const r = await rig({live: false});
    const frame = r.frame();
    expect(frame.texts.map((t) => t.text)).toEqual(["原型模式:沒有連到引擎", "用 Tova Lune App 打開才能設定錄音介面"]);
    expect(frame.presses).toEqual([]);
    expect(frame.fills).toEqual([{x: 40, y: 50, w: 176, h: 50, colour: "lcd"}]);
  });

  it("the instrument arrows step through no instrument and the nine, a refusal to the notice line", async () => {
    const r = await rig();
    await r.press("inst-next");
    await r.press("inst-next");
    await r.press("inst-prev");
    await r.press("inst-prev");
    await r.press("inst-prev");
    expect(r.instrument.sent).toEqual(["d", "b", "d", "", "o"]);
    expect(r.frame().texts.find((t) => t.x === 88)?.text).toBe("其他");
  });
});

describe("the audio error", () => {
  const measure = (text: string): number => [...text].length;
  it.each([
    ["short", "打不開", ["打不開"]],
    ["ASCII words stay whole, a space that fits stays", "abc defg hij", ["abc ", "defg", "hij"]],
    ["a word longer than a line goes by character", "abcdefghijk", ["abcd", "efgh", "ijk"]],
    ["three lines at most: the rest joins the third", "一二三四五六七八九十甲乙丙丁戊己", ["一二三四", "五六七八", "九十甲乙丙丁戊己"]],
    ["white space that does not fit starts a line", "ab   cd", ["ab  ", "cd"]],
    ["a run too long for any line fills the line it starts on", "JACK 沒開:jackd", ["JACK", "沒開:j", "ackd"]],
    ["lines of white space alone are dropped", "      ab", [" ab"]],
  ])("%s", (_name, message, lines) => {
    expect(errorLines(message, 4, measure)).toEqual(lines);
  });

  it("is drawn left-aligned in red from (126, 28), 8 dots apart, when the engine has a device", async () => {
    const r = await rig({device: "Scarlett 2i2 USB"});
    r.fake.setState({audio_error: "JACK 的伺服器停了,重開 JACK 再試一次,或改用 PulseAudio。".repeat(4)});
    const lines = r.frame().texts.filter((t) => t.options.color === SETUP_COLOURS.error);
    expect(lines.map((l) => [l.x, l.y, l.options.align, l.options.maxW])).toEqual([
      [126, 28, "left", 104],
      [126, 36, "left", 104],
      [126, 44, "left", 104],
    ]);
  });
});

describe("the details page", () => {
  const jack: DeviceChoice = {input: "UMC1820", output: null, backend: "JACK"};
  it.each([
    [
      "a 20-input interface on JACK",
      {audio: {out_channels: 6, in_rate: 48000, out_rate: 48000}, outputs: [3, 4], callback_frames: [64, 128], device_latency_ms: [2.94, null]},
      jack,
      ["輸入裝置：UMC1820", "輸出裝置：UMC1820(3/4)", "音訊系統：JACK", "介面每次給：輸入 64 格、輸出 128 格（2.7 ms）", "裝置收音延遲：2.9 ms", "裝置播放延遲：—"],
    ],
    [
      "the DAW link, its rates unknown",
      {audio: {out_channels: 2, in_rate: 0, out_rate: null}, callback_frames: [256, 256], device_latency_ms: [null, null]},
      {input: DAW_DEVICE_NAME, output: null, backend: "DAW"},
      [`輸入裝置：${DAW_DEVICE_NAME}`, `輸出裝置：${DAW_DEVICE_NAME}`, "音訊系統：DAW", "介面每次給：輸入 256 格、輸出 256 格（5.3 ms）（DAW 的緩衝）", "裝置收音延遲：—", "裝置播放延遲：—"],
    ],
    [
      "an ASIO driver fixed at 512",
      {audio: {driver_buffer: [512, 512]}, callback_frames: null},
      {input: "Focusrite USB ASIO", output: null, backend: "ASIO"},
      [
        "輸入裝置：Focusrite USB ASIO",
        "輸出裝置：Focusrite USB ASIO",
        "音訊系統：ASIO",
        "介面每次給：—",
        "Focusrite USB ASIO 目前固定用 512 格，Tova Lune 改不了。",
        "要調小，請打開它的廠商控制程式（例如 BOSS、Focusrite 的驅動設定）把 buffer 調小。",
        "裝置收音延遲：—",
        "裝置播放延遲：—",
      ],
    ],
    [
      "an ASIO driver with a range",
      {audio: {driver_buffer: [64, 2048]}},
      {input: "X", output: "Y", backend: "ASIO"},
      ["輸入裝置：X", "輸出裝置：Y", "音訊系統：ASIO", "介面每次給：—", "X 可以用：64–2048 格", "裝置收音延遲：—", "裝置播放延遲：—"],
    ],
    ["nothing known", {}, {input: null, output: null, backend: null}, ["輸入裝置：—", "輸出裝置：—", "音訊系統：—", "介面每次給：—", "裝置收音延遲：—", "裝置播放延遲：—"]],
  ])("%s", (_name, state, choice: DeviceChoice, lines) => {
    expect(detailLines("device", state, choice)).toEqual(lines);
  });

  it("opens from the dialog for the inputs, pages 8 lines, and Esc goes back with the choice kept", async () => {
    const r = await rig({list: DEVICE_LISTS.jack, device: "UMC1820"});
    await r.press("in2");
    r.dialogs.choose("input", menuValue("JACK", "Odd Seven"));
    await r.press("input-summary");
    expect(r.opened).toEqual(["open setup-info"]);
    const info = r.dialogs.infoPanel();
    expect(info.title).toBe("已選輸入軌");
    let frame = drawFrame((api) => info.draw!(api));
    expect(frame.texts.map((t) => t.text)).toEqual(["Input 1、2 · 混合單聲道", "返回"]);
    expect(info.onKey!({key: "Escape"} as KeyboardEvent)).toBe(true);
    expect(r.opened.at(-1)).toBe("open setup");
    r.dialogs.open();
    expect(r.dialogs.choice.input).toBe("Odd Seven");
    // The device's lines, long enough to wrap onto a second page.
    await r.press("audio-details");
    expect(info.title).toBe("詳細資訊");
    r.fake.setState({audio_error: null, audio: {...(r.fake.snapshot.audio as object), backend: "ASIO", driver_buffer: [512, 512]}});
    r.dialogs.choice = {input: "A very long ASIO driver name ".repeat(5), output: null, backend: "ASIO"};
    frame = drawFrame((api) => info.draw!(api));
    expect(ids(frame)).toEqual(["info-prev", "info-next", "info-back"]);
    expect(frame.texts.find((t) => t.x === 140)?.text).toBe("1 / 2");
    control(frame, "info-prev").onPress();
    expect(drawFrame((api) => info.draw!(api)).texts.find((t) => t.x === 140)?.text).toBe("2 / 2");
  });
});

describe("the area", () => {
  it("registers both panels, each a canvas panel with its focus, title and hint", () => {
    const clock = new FakeClock();
    const area = createAudioSetup({} as Deps, {clock} as unknown as SetupDeps);
    area.register();
    expect(registeredPanel("setup")?.title).toBe("錄音介面設定");
    expect(registeredPanel("setup")?.initialFocus?.()).toBe("inst-prev");
    expect(registeredPanel("setup-info")?.initialFocus?.()).toBe("info-back");
    expect(registeredPanel("setup-info")?.hint).toBe("裝置延遲不包含網路延遲 · Esc 返回");
  });

  it("the blocked list button keeps the choice for the way back", async () => {
    const r = await rig({list: DEVICE_LISTS.jack});
    r.dialogs.choose("input", menuValue("JACK", "Odd Seven"));
    await r.press("blocked-list");
    expect(r.opened).toEqual(["open blocked"]);
    r.dialogs.open();
    expect(r.dialogs.choice.input).toBe("Odd Seven");
    expect(INSTALL_VALUE.startsWith("\u0000")).toBe(true);
  });
});
