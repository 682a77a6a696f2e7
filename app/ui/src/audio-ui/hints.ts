import type {EngineState} from "../bridge/bridge";

// Input-channel hints: the state loop watches every input channel's level and
// points out a loud one nobody hears (or the other half of a stereo
// instrument), and the channels the engine stopped sending because they carry
// the headphones back. Pure: the counts live here, the caller sends and shows.

/** A channel above this level (dB) counts as loud. */
export const ACTIVE_DB = -35;
/** Net loud reads before a channel is hinted (about 1.5 s at the loop's 300 ms). */
export const HINT_AFTER = 5;
export const COUNT_MAX = 10;
export const ECHO_NOTICE_MS = 6000;

export const HINT_TEXT = {
  none: "尚未選擇輸入軌",
  mixedMono: "混合單聲道",
  mono: "單聲道",
  stereo: "立體聲",
  centred: "置中",
} as const;

const JOIN = "、";

/** The engine's channel list (counted from 1): whole positive numbers only, in its order. */
export function channelList(value: unknown): number[] {
  if (!Array.isArray(value)) return [];
  return value.filter((c): c is number => Number.isInteger(c) && (c as number) >= 1);
}

/** The other half of the aligned pair holding `channel`: 1 ↔ 2, 3 ↔ 4, … */
export function partnerChannel(channel: number): number {
  return channel % 2 === 1 ? channel + 1 : channel - 1;
}

/** [n, n + 1] for the smallest odd n of `channels` whose n + 1 is there too; else null. */
export function stereoPair(channels: readonly number[]): [number, number] | null {
  let best: number | null = null;
  for (const n of channels) {
    if (n % 2 === 1 && channels.includes(n + 1) && (best === null || n < best)) best = n;
  }
  return best === null ? null : [best, best + 1];
}

const inputNames = (channels: readonly number[]): string => channels.map((c) => `Input ${c}`).join(JOIN);

/** The one-line summary of the sent channels. */
export function inputSummary(channels: readonly number[], stereo: boolean): string {
  if (channels.length === 0) return HINT_TEXT.none;
  const pair = stereo ? stereoPair(channels) : null;
  if (pair === null) return `Input ${channels.join(JOIN)} · ${channels.length > 1 ? HINT_TEXT.mixedMono : HINT_TEXT.mono}`;
  const others = channels.filter((c) => c !== pair[0] && c !== pair[1]);
  const tail = others.length > 0 ? `，${others.join(JOIN)} ${HINT_TEXT.centred}` : "";
  return `Input ${channels.join(JOIN)} · ${HINT_TEXT.stereo} ${pair[0]}/${pair[1]}${tail}`;
}

export interface Hint {
  text: string;
  /** Accepting it turns stereo on. */
  stereo: boolean;
}

/** The hint for loud channel `n` while `sent` are sent: the stereo question where n completes a pair with a sent partner. */
export function hintText(n: number, sent: readonly number[], stereo: boolean): Hint {
  const partner = partnerChannel(n);
  if (!stereo && sent.includes(partner)) {
    const pair = stereoPair([...sent, n]);
    if (pair !== null && pair.includes(n)) return {text: `Input ${n} 跟 Input ${partner} 一起有聲音:是左右聲道嗎?`, stereo: true};
  }
  return {text: `Input ${n} 有聲音,但沒有送出去(團員聽不到)`, stereo: false};
}

export function echoNoticeText(channels: readonly number[]): string {
  return `${inputNames(channels)} 是耳機裡的聲音(回送),已經不送`;
}

/** What accepting a hint sends (the input.set arguments) and the confirmation once it went. */
export interface HintAcceptance {
  channel: number;
  args: {channels: number[]; stereo?: true};
  confirmation: string;
}

export function hintAcceptance(n: number, sent: readonly number[], stereo: boolean): HintAcceptance {
  const channels = [...new Set([...sent, n])].sort((a, b) => a - b);
  if (hintText(n, sent, stereo).stereo) {
    const partner = partnerChannel(n);
    return {
      channel: n,
      args: {channels, stereo: true},
      confirmation: `已經改成立體聲:Input ${Math.min(n, partner)} 左、Input ${Math.max(n, partner)} 右。`,
    };
  }
  return {channel: n, args: {channels}, confirmation: `已經把 Input ${n} 加進來,跟 ${inputNames(sent)} 混在一起送。`};
}

const levelOf = (levels: readonly unknown[], n: number): number | null => {
  const v = levels[n - 1];
  return typeof v === "number" && Number.isFinite(v) ? v : null;
};

/** The counters, the current hint and the echo notice, for the page's life. */
export class HintCounter {
  readonly counts = new Map<number, number>();
  readonly dismissed = new Set<number>();
  hint: number | null = null;
  private lastSent: number[] = [];
  private lastStereo = false;
  private echoSeenSent: number[] = [];
  private echoList: number[] = [];
  private echoUntil = -Infinity;
  private paused = false;

  countLoudness(state: EngineState): void {
    const levels = Array.isArray(state.input_levels) ? (state.input_levels as unknown[]) : [];
    const sent = channelList(state.inputs);
    this.lastSent = sent;
    this.lastStereo = state.stereo === true;
    if (state.audio_on !== true || levels.length === 0 || sent.length === 0) {
      this.counts.clear();
      this.hint = null;
      return;
    }
    const echo = channelList(state.returns);
    const quiet = (n: number): boolean => sent.includes(n) || this.dismissed.has(n) || echo.includes(n);
    for (let n = 1; n <= levels.length; n++) {
      if (quiet(n)) {
        this.counts.set(n, 0);
        continue;
      }
      const level = levelOf(levels, n);
      const count = this.counts.get(n) ?? 0;
      this.counts.set(n, level !== null && level > ACTIVE_DB ? Math.min(COUNT_MAX, count + 1) : Math.max(0, count - 1));
    }
    if (this.hint !== null && !quiet(this.hint)) return;
    this.hint = null;
    for (let n = 1; n <= levels.length; n++) {
      if ((this.counts.get(n) ?? 0) >= HINT_AFTER) {
        this.hint = n;
        break;
      }
    }
  }

  /** The current hint's text, or null. */
  currentHintText(): Hint | null {
    return this.hint === null ? null : hintText(this.hint, this.lastSent, this.lastStereo);
  }

  /** What accepting the current hint sends; clears it and its count at once. Null without a hint. */
  accept(): HintAcceptance | null {
    const n = this.hint;
    if (n === null) return null;
    const out = hintAcceptance(n, this.lastSent, this.lastStereo);
    this.counts.set(n, 0);
    this.hint = null;
    return out;
  }

  dismiss(): void {
    if (this.hint === null) return;
    this.dismissed.add(this.hint);
    this.counts.set(this.hint, 0);
    this.hint = null;
  }

  updateEchoNotice(state: EngineState, now: number): void {
    const sent = channelList(state.inputs);
    const echo = channelList(state.returns);
    const moved = this.echoSeenSent.filter((c) => !sent.includes(c) && echo.includes(c));
    if (moved.length > 0) {
      this.echoList = moved;
      this.echoUntil = now + ECHO_NOTICE_MS;
    }
    this.echoSeenSent = sent;
    this.paused = state.echo_paused === true;
  }

  /** The channels just moved to the echo list while their notice runs and echo is not paused; else empty. */
  echoNotice(now: number): number[] {
    return now < this.echoUntil && !this.paused ? this.echoList : [];
  }
}
