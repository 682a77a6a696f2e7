// The announcement bar's marquee as a model: which announcement runs, and
// where its text stands, at a given time. The text enters at the right edge
// and moves left at 60 units a second until it has left the box, then the
// next one enters. A pause of the frames (a hidden window, a busy page) moves
// the start on by the gap, so the text goes on where it stopped.
import type {EngineState} from "../bridge/bridge";
import {record} from "../core/snapshot";

export const SAMPLE_LINE = "(假的)12/24 晚上 11 點到 12 點維修,這段時間進不了練團室";
export const UNITS_PER_SECOND = 60;
export const PAUSE_MS = 500;
export const DEFAULT_BOX = 600;
export const UNITS_PER_CHARACTER = 18;

export interface Announcement {
  id: string;
  text: string;
}

/** The state's `events.announcements.announcements` object, as it came (the bar recomputes its items only when it changes). */
export function announcementsValue(state: EngineState | null): unknown {
  return record(record(record(state)?.events)?.announcements)?.announcements;
}

/** The entries with a text that is not blank; an id that is no text or number counts as its place. */
export function readAnnouncements(value: unknown): Announcement[] {
  if (!Array.isArray(value)) return [];
  const out: Announcement[] = [];
  value.forEach((entry, at) => {
    const r = record(entry);
    if (r === null || typeof r.text !== "string" || r.text.trim() === "") return;
    const id = typeof r.id === "string" || typeof r.id === "number" ? String(r.id) : `#${at}`;
    out.push({id, text: r.text});
  });
  return out;
}

export interface MarqueeFrame {
  item: Announcement;
  /** The text's left edge from the box's, in units (rounded). */
  offset: number;
  /** A new item entered this frame: its width must be measured. */
  entered: boolean;
}

export class Marquee {
  item: Announcement | null = null;
  index = 0;
  start = 0;
  last: number | null = null;
  /** The view's width; null while unknown. */
  boxWidth: number | null = null;
  /** The current text's width; null while unknown. */
  textWidth: number | null = null;

  /** Nothing to show (no items, or the hall hidden): the current item is forgotten. */
  hide(): void {
    this.item = null;
    this.last = null;
  }

  private enter(items: readonly Announcement[], index: number, now: number): void {
    this.index = ((index % items.length) + items.length) % items.length;
    this.item = items[this.index]!;
    this.start = now;
    this.textWidth = null;
  }

  /** The frame at `now` over `items`; null when there is nothing to show. */
  frame(items: readonly Announcement[], now: number): MarqueeFrame | null {
    if (items.length === 0) {
      this.hide();
      return null;
    }
    if (this.last !== null && now - this.last > PAUSE_MS) this.start += now - this.last;
    this.last = now;
    let entered = false;
    const kept = this.item === null ? -1 : items.findIndex((a) => a.id === this.item!.id && a.text === this.item!.text);
    if (kept >= 0) {
      this.index = kept;
    } else {
      this.enter(items, this.index, now);
      entered = true;
    }
    const box = this.boxWidth ?? DEFAULT_BOX;
    const width = (): number => this.textWidth ?? UNITS_PER_CHARACTER * Array.from(this.item!.text).length;
    if (((now - this.start) * UNITS_PER_SECOND) / 1000 >= box + width()) {
      this.enter(items, this.index + 1, now);
      entered = true;
    }
    const elapsed = now - this.start;
    return {item: this.item!, offset: Math.round(box - (elapsed * UNITS_PER_SECOND) / 1000), entered};
  }
}
