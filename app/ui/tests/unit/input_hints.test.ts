import {describe, expect, it} from "vitest";
import {createInputHints} from "../../src/audio-ui/audio_setup_area";
import {ECHO_NOTICE_MS, HintCounter, hintAcceptance, inputSummary, partnerChannel, stereoPair} from "../../src/audio-ui/hints";
import type {Deps} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {createFakeHost} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";

// The state loop's reads as the engine writes them: levels by channel from 1.
function read(levels: Array<number | null>, inputs: number[], more: Record<string, unknown> = {}): Record<string, unknown> {
  return {audio_on: true, input_levels: levels, inputs, returns: [], stereo: false, echo_paused: false, ...more};
}

const LOUD = -20;
const QUIET = -50;

/** Runs the reads through a fresh counter; the hint after each. */
function hintsAfter(reads: Array<Record<string, unknown>>, counter = new HintCounter()): Array<number | null> {
  return reads.map((state) => {
    counter.countLoudness(state);
    return counter.hint;
  });
}

describe("counting loud channels nobody hears", () => {
  it("hints channel 3 after five loud reads while only channel 1 is sent", () => {
    const counter = new HintCounter();
    const hints = hintsAfter(Array.from({length: 5}, () => read([QUIET, QUIET, LOUD], [1])), counter);
    expect(hints).toEqual([null, null, null, null, 3]);
    expect(counter.currentHintText()).toEqual({text: "Input 3 有聲音,但沒有送出去(團員聽不到)", stereo: false});
  });

  it.each([
    ["loud and quiet in turn never reaches five", [LOUD, QUIET, LOUD, QUIET, LOUD, QUIET, LOUD, QUIET, LOUD, QUIET, LOUD], null],
    ["a missing level counts as quiet", [LOUD, LOUD, LOUD, LOUD, null, LOUD], null],
    ["exactly -35 dB is not loud", [-35, -35, -35, -35, -35, -35], null],
    ["net loudness: six loud, one quiet, one loud", [LOUD, LOUD, LOUD, LOUD, QUIET, LOUD, LOUD], 3],
  ])("%s", (_name, levels: Array<number | null>, last) => {
    const hints = hintsAfter(levels.map((level) => read([QUIET, QUIET, level], [1])));
    expect(hints.at(-1)).toBe(last);
  });

  it("never hints a sent or echo channel, and forgets everything while audio is off or nothing is sent", () => {
    const loud3 = read([QUIET, QUIET, LOUD], [1]);
    const counter = new HintCounter();
    hintsAfter([loud3, loud3, loud3, loud3], counter);
    // One read with audio off (or nothing sent) clears the four counts.
    counter.countLoudness({...loud3, audio_on: false});
    expect(hintsAfter([loud3, loud3, loud3, loud3], counter)).toEqual([null, null, null, null]);
    counter.countLoudness({...loud3, inputs: []});
    expect(hintsAfter([loud3, loud3, loud3, loud3], counter).at(-1)).toBeNull();
    expect(hintsAfter(Array.from({length: 8}, () => read([QUIET, QUIET, LOUD], [1], {returns: [3]}))).at(-1)).toBeNull();
    expect(hintsAfter(Array.from({length: 8}, () => read([QUIET, QUIET, LOUD], [1, 3]))).at(-1)).toBeNull();
  });

  it("keeps the hinted channel while it stays unsent, even when a lower one gets loud", () => {
    const counter = new HintCounter();
    hintsAfter(Array.from({length: 5}, () => read([QUIET, QUIET, LOUD], [1])), counter);
    expect(hintsAfter(Array.from({length: 6}, () => read([QUIET, LOUD, QUIET], [1])), counter).at(-1)).toBe(3);
    // Once 3 is sent the hint moves on to the lowest loud one.
    expect(hintsAfter([read([QUIET, LOUD, LOUD], [1, 3])], counter)).toEqual([2]);
  });

  it("after 不用 on channel 3 never hints 3 again, while a louder channel 4 can", () => {
    const counter = new HintCounter();
    hintsAfter(Array.from({length: 5}, () => read([QUIET, QUIET, LOUD, QUIET], [1])), counter);
    counter.dismiss();
    expect(counter.hint).toBeNull();
    expect(hintsAfter(Array.from({length: 20}, () => read([QUIET, QUIET, -5, QUIET], [1])), counter).at(-1)).toBeNull();
    expect(hintsAfter(Array.from({length: 5}, () => read([QUIET, QUIET, -5, -10], [1])), counter).at(-1)).toBe(4);
  });
});

describe("the stereo question and accepting a hint", () => {
  it.each([
    // loud channel, sent, stereo → text, what accepting sends, its confirmation
    [2, [1], false, "Input 2 跟 Input 1 一起有聲音:是左右聲道嗎?", {channels: [1, 2], stereo: true}, "已經改成立體聲:Input 1 左、Input 2 右。"],
    [1, [2], false, "Input 1 跟 Input 2 一起有聲音:是左右聲道嗎?", {channels: [1, 2], stereo: true}, "已經改成立體聲:Input 1 左、Input 2 右。"],
    [3, [1], false, "Input 3 有聲音,但沒有送出去(團員聽不到)", {channels: [1, 3]}, "已經把 Input 3 加進來,跟 Input 1 混在一起送。"],
    [1, [4, 2], false, "Input 1 跟 Input 2 一起有聲音:是左右聲道嗎?", {channels: [1, 2, 4], stereo: true}, "已經改成立體聲:Input 1 左、Input 2 右。"],
    // Already stereo: a loud partner is only another channel.
    [4, [1, 2, 3], true, "Input 4 有聲音,但沒有送出去(團員聽不到)", {channels: [1, 2, 3, 4]}, "已經把 Input 4 加進來,跟 Input 1、Input 2、Input 3 混在一起送。"],
    // 4's partner 3 is sent, but 1/2 is the pair the list makes.
    [4, [1, 2, 3], false, "Input 4 有聲音,但沒有送出去(團員聽不到)", {channels: [1, 2, 3, 4]}, "已經把 Input 4 加進來,跟 Input 1、Input 2、Input 3 混在一起送。"],
  ])("loud %i while %j is sent (stereo %s)", (n, sent: number[], stereo, text, args, confirmation) => {
    const counter = new HintCounter();
    const levels = Array.from({length: 4}, (_, i) => (i + 1 === n ? LOUD : QUIET));
    hintsAfter(Array.from({length: 5}, () => read(levels, sent, {stereo})), counter);
    expect(counter.currentHintText()?.text).toBe(text);
    expect(hintAcceptance(n, sent, stereo)).toEqual({channel: n, args, confirmation});
  });

  it("sends input.set through the route, clears the hint at once and resolves with the confirmation; a refusal rejects with the engine's words", async () => {
    const clock = new FakeClock();
    const fake = createFakeHost();
    fake.preset.signedIn();
    fake.devices.use("Scarlett 2i2 USB", [{backend: "JACK", inputs: 2, name: "Scarlett 2i2 USB", outputs: 2}]);
    const bridge = createBridge({host: fake.host, clock});
    const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => hints});
    const hints = createInputHints({store, clock} as unknown as Deps);
    const loud2 = read([QUIET, LOUD], [1]);
    for (let i = 0; i < 5; i++) hints.countLoudness(loud2, clock.now());
    expect(hints.currentHint()).toBe(2);
    const accepted = hints.acceptHint()!;
    expect(hints.currentHint()).toBeNull();
    expect(await accepted).toBe("已經改成立體聲:Input 1 左、Input 2 右。");
    expect(fake.sent.filter((s) => s.cmd === "input.set").map((s) => s.args)).toEqual([{channels: [1, 2], stereo: true}]);
    expect(fake.snapshot).toMatchObject({inputs: [1, 2], stereo: true});
    expect(hints.acceptHint()).toBeNull();

    // The device went down to one input meanwhile: the engine refuses channel 2.
    fake.devices.use("Null", [{backend: "Null", inputs: 1, name: "Null", outputs: 2}]);
    for (let i = 0; i < 5; i++) hints.countLoudness(read([QUIET, LOUD], [1]), clock.now());
    await expect(hints.acceptHint()).rejects.toThrow("輸入要在 1–1 之間");
    await settle();
  });
});

describe("the echo notice", () => {
  it("shows the channels the engine moved to its echo list for 6 s, and not while echo is paused", () => {
    const counter = new HintCounter();
    counter.updateEchoNotice(read([], [1, 2]), 0);
    counter.updateEchoNotice(read([], [1], {returns: [2]}), 300);
    expect(counter.echoNotice(300)).toEqual([2]);
    expect(counter.echoNotice(300 + ECHO_NOTICE_MS - 1)).toEqual([2]);
    expect(counter.echoNotice(300 + ECHO_NOTICE_MS)).toEqual([]);
    // A channel that was never sent is no news; one dropped without being an echo neither.
    counter.updateEchoNotice(read([], [], {returns: [3]}), 7000);
    expect(counter.echoNotice(7000)).toEqual([]);
    counter.updateEchoNotice(read([], [1, 4]), 7300);
    counter.updateEchoNotice(read([], [1], {returns: [4], echo_paused: true}), 7600);
    expect(counter.echoNotice(7600)).toEqual([]);
    counter.updateEchoNotice(read([], [1], {returns: [4]}), 7900);
    expect(counter.echoNotice(7900)).toEqual([4]);
  });
});

describe("pairs and the selection's summary", () => {
  it.each([
    [[], false, "尚未選擇輸入軌"],
    [[3], false, "Input 3 · 單聲道"],
    [[1, 2], false, "Input 1、2 · 混合單聲道"],
    [[1, 2], true, "Input 1、2 · 立體聲 1/2"],
    [[1, 2, 4], true, "Input 1、2、4 · 立體聲 1/2，4 置中"],
    [[1, 3, 4, 6], true, "Input 1、3、4、6 · 立體聲 3/4，1、6 置中"],
    [[2, 3], true, "Input 2、3 · 混合單聲道"],
    [[5], true, "Input 5 · 單聲道"],
  ])("%j stereo %s: %s", (channels: number[], stereo, summary) => {
    expect(inputSummary(channels, stereo)).toBe(summary);
  });

  it("pairs odd channels with the next one", () => {
    expect([1, 2, 3, 4, 7].map(partnerChannel)).toEqual([2, 1, 4, 3, 8]);
    expect(stereoPair([4, 3, 2, 1])).toEqual([1, 2]);
    expect(stereoPair([2, 3])).toBeNull();
    expect(stereoPair([])).toBeNull();
  });
});
