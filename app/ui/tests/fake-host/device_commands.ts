// The engine's device commands as the fake host answers them: devices.list,
// input.set, output.set and device.set, with the engine's argument reading,
// checks and words, and their effect on the snapshot: the channels sent and
// stereo at once, the output channels at once, and a device switch that shows
// `switching` from the command on and lands a few ticks later. Device lists for
// tests: Linux's audio systems, a 20-input interface, 6 and 7 outputs, the
// DAW plug-in's link and ASIO drivers.
import {EngineRefusal, describeValue} from "./engine_words";
import type {FakeHost, FakeTimers} from "./fake_host";
import type {Json} from "./snapshot";

export const DEVICE_WORDS = {
  inputRange: (count: number) => `輸入要在 1–${count} 之間`,
  inputIsReturn: (labels: string) => `${labels} 是耳機裡的聲音(回送),送出去團員會聽到回音`,
  stereoNeedsPair: "立體聲要選一對相鄰的輸入,例如 Input 1 + 2",
  deviceNeedsInput: "要選一台輸入裝置",
  outputRange: (count: number) => `輸出要在 1–${count} 之間`,
  outputPair: "輸出要選一對相鄰的聲道(1/2、3/4…)或單一聲道",
} as const;

export interface FakeDevice {
  backend: string;
  inputs: number;
  name: string;
  outputs: number;
}

export const DAW_DEVICE_NAME = "DAW(Tova Lune 外掛)";

/** Device lists as backends report them. */
export const DEVICE_LISTS: Readonly<Record<string, readonly FakeDevice[]>> = {
  /** --null-audio: one "Null" device, 1 in, 2 out. */
  null: [{backend: "Null", inputs: 1, name: "Null", outputs: 2}],
  /** Linux's three audio systems, a small interface on each. */
  linux: [
    {backend: "PulseAudio", inputs: 2, name: "Built-in Audio Analog Stereo", outputs: 2},
    {backend: "JACK", inputs: 2, name: "Scarlett 2i2 USB", outputs: 2},
    {backend: "ALSA", inputs: 2, name: "hw:CARD=USB,DEV=0", outputs: 2},
  ],
  /** One system: a 2-input interface, a 20-input one with 6 outputs and one with 7. */
  jack: [
    {backend: "JACK", inputs: 2, name: "Scarlett 2i2 USB", outputs: 2},
    {backend: "JACK", inputs: 20, name: "UMC1820", outputs: 6},
    {backend: "JACK", inputs: 2, name: "Odd Seven", outputs: 7},
  ],
  /** With the DAW plug-in's link beside the system's. */
  daw: [
    {backend: "JACK", inputs: 2, name: "Scarlett 2i2 USB", outputs: 2},
    {backend: "DAW", inputs: 2, name: DAW_DEVICE_NAME, outputs: 2},
  ],
  /** ASIO drivers (one reporting no inputs) beside WASAPI devices. */
  asio: [
    {backend: "WASAPI", inputs: 2, name: "Microphone (USB Audio)", outputs: 2},
    {backend: "ASIO", inputs: 8, name: "Focusrite USB ASIO", outputs: 8},
    {backend: "ASIO", inputs: 0, name: "Generic Low Latency ASIO Driver", outputs: 0},
  ],
};

/** Four of the engine's 100-ms ticks until a switch lands (`switching` shows from the command on). */
export const SWITCH_LANDS_MS = 400;

function bad(detail: string): EngineRefusal {
  return new EngineRefusal("bad_command", `參數不對:${detail}`);
}

type Kind = "u64" | "u64s" | "bool" | "string" | "system";

// One value as the engine's argument reader takes it, else its refusal.
function check(value: unknown, kind: Kind): void {
  const invalid = (expected: string): EngineRefusal => bad(`invalid type: ${describeValue(value)}, expected ${expected}`);
  switch (kind) {
    case "u64":
      if (typeof value !== "number" || !Number.isInteger(value)) throw invalid("u64");
      if (value < 0) throw bad(`invalid value: integer \`${value}\`, expected u64`);
      return;
    case "u64s":
      if (!Array.isArray(value)) throw invalid("a sequence");
      for (const item of value) check(item, "u64");
      return;
    case "bool":
      if (typeof value !== "boolean") throw invalid("a boolean");
      return;
    case "string":
      if (typeof value !== "string") throw invalid("a string");
      return;
    case "system":
      if (typeof value !== "string") throw invalid("a string");
      if (value !== "asio" && value !== "wasapi") throw bad(`unknown variant \`${value}\`, expected \`asio\` or \`wasapi\``);
      return;
  }
}

/**
 * The arguments as the engine reads record `struct`: an object (null is no
 * record), each known field's type in the object's order (null counts as
 * absent for optional ones), then the required ones present.
 */
function readRecord(raw: unknown, struct: string, fields: Record<string, {kind: Kind; required?: boolean}>): Record<string, unknown> {
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) throw bad(`invalid type: ${describeValue(raw)}, expected struct ${struct}`);
  const args = raw as Record<string, unknown>;
  for (const [key, value] of Object.entries(args)) {
    const field = fields[key];
    if (field === undefined || (value === null && !field.required)) continue;
    check(value, field.kind);
  }
  for (const [key, field] of Object.entries(fields)) if (field.required && !(key in args)) throw bad(`missing field \`${key}\``);
  return args;
}

const labels = (channels: number[]): string => channels.map((c) => `Input ${c}`).join("、");
const numbers = (value: Json | undefined): number[] => (Array.isArray(value) ? value.filter((c): c is number => typeof c === "number") : []);
const WHITE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/;

export interface DeviceControls {
  /** The lists above, for a page's init script. */
  readonly lists: typeof DEVICE_LISTS;
  /** What devices.list answers. */
  list: FakeDevice[];
  /** Opens `name` of `list` (the engine running on it), its inputs at `level` dB. */
  use(name: string, list?: readonly FakeDevice[], level?: number): void;
}

export function installDeviceCommands(fake: FakeHost, timers: FakeTimers): DeviceControls {
  const controls: DeviceControls = {
    lists: DEVICE_LISTS,
    list: DEVICE_LISTS.null!.map((d) => ({...d})),
    use(name, list, level = -60) {
      if (list) controls.list = list.map((d) => ({...d}));
      const device = controls.list.find((d) => d.name === name);
      if (device === undefined) throw new Error(`no device ${name} in the fake's list`);
      open(device, null, level);
    },
  };
  const audioOf = (): Record<string, Json> => (fake.snapshot.audio ?? {}) as Record<string, Json>;
  const inputCount = (): number => (typeof audioOf().in_channels === "number" ? (audioOf().in_channels as number) : 0);
  const outputCount = (): number => (typeof audioOf().out_channels === "number" ? (audioOf().out_channels as number) : 0);

  function open(input: FakeDevice, output: FakeDevice | null, level: number): void {
    const out = output ?? input;
    fake.snapshot.input_levels = Array.from({length: input.inputs}, () => level);
    fake.setState({
      device: output === null || output.name === input.name ? input.name : `${input.name} → ${output.name}`,
      audio: {
        backend: input.backend,
        buffer: 64,
        driver_buffer: null,
        in_channels: input.inputs,
        in_rate: 48000,
        input: input.name,
        out_channels: out.outputs,
        out_rate: 48000,
        output: out.name,
      },
      audio_on: true,
      input: input.inputs > 0 ? 1 : null,
      inputs: input.inputs > 0 ? [1] : [],
      outputs: out.outputs >= 2 ? [1, 2] : [1],
      stereo: false,
      returns: [],
      echo_paused: false,
      switching: null,
    });
  }

  fake.engine.on("devices.list", () => controls.list);

  fake.engine.on("input.set", (_args, _fake, raw) => {
    const args = readRecord(raw, "Input", {channel: {kind: "u64"}, channels: {kind: "u64s"}, stereo: {kind: "bool"}});
    const wanted: number[] = Array.isArray(args.channels) ? (args.channels as number[]) : typeof args.channel === "number" ? [args.channel] : [];
    const count = inputCount();
    for (const c of wanted) if (c === 0 || c > count) throw new EngineRefusal("failed", DEVICE_WORDS.inputRange(count));
    const echo = numbers(fake.snapshot.returns);
    const kept = [...new Set(wanted.filter((c) => !echo.includes(c)))].sort((a, b) => a - b);
    if (wanted.length > 0 && kept.length === 0) throw new EngineRefusal("failed", DEVICE_WORDS.inputIsReturn(labels(wanted)));
    const pair = kept.some((c) => c % 2 === 1 && kept.includes(c + 1));
    let stereo = false;
    if (pair) stereo = typeof args.stereo === "boolean" ? args.stereo : fake.snapshot.stereo === true;
    else if (args.stereo === true) throw new EngineRefusal("failed", DEVICE_WORDS.stereoNeedsPair);
    fake.setState({inputs: kept, input: kept[0] ?? null, stereo, echo_paused: false, ...(wanted.length === 0 ? {returns: []} : {})});
    return {};
  });

  fake.engine.on("output.set", (_args, _fake, raw) => {
    const args = readRecord(raw, "OutputArgs", {channels: {kind: "u64s", required: true}});
    const channels = args.channels as number[];
    const count = outputCount();
    for (const c of channels) if (c < 1 || c > count) throw new EngineRefusal("failed", DEVICE_WORDS.outputRange(count));
    const fine = channels.length === 1 || (channels.length === 2 && channels[0]! % 2 === 1 && channels[1] === channels[0]! + 1);
    if (!fine) throw new EngineRefusal("failed", DEVICE_WORDS.outputPair);
    fake.setState({outputs: channels});
    return {};
  });

  fake.engine.on("device.set", (_args, _fake, raw) => {
    const args = readRecord(raw, "DeviceChoice", {input: {kind: "string", required: true}, output: {kind: "string"}, backend: {kind: "system"}});
    const input = args.input as string;
    if (WHITE.test(input)) throw new EngineRefusal("bad_command", DEVICE_WORDS.deviceNeedsInput);
    const output = typeof args.output === "string" ? args.output : null;
    // The engine names the target before it answers; its supervisor switches on a later pass.
    fake.setState({switching: input});
    timers.setTimeout(() => {
      const found = controls.list.find((d) => d.name.includes(input));
      const out = output === null ? null : (controls.list.find((d) => d.name.includes(output)) ?? null);
      if (found === undefined) fake.setState({switching: null});
      else open(found, out, -60);
    }, SWITCH_LANDS_MS);
    return {};
  });

  return controls;
}
