import {createH} from "../core/dom";

// The message list every chat of the page shows: the room chat and the lobby
// chat in the sidebar and the hall ("lines", classes "lc-…"), the direct
// messages' windows ("bubbles", classes "dm-…"). The rows are plain data made
// by each chat's model; the view turns them into elements, touching only what
// changed: a line whose content is the same keeps its element, so a redraw
// neither loses a selection nor makes a screen reader read the list again.

export type LineState = "" | "pending" | "failed" | "system";

/** A quoted line: shown with its name and text, or "hidden" when the reader cannot see it. */
export type Quote = {name: string; text: string; seq: number} | "hidden";

/** One row of a list, as a chat's model hands it over. */
export interface ListLine {
  /** Stable over redraws: "…s" + seq for a line, "…p" + nonce for a pending one. */
  key: string;
  text: string;
  me: boolean;
  state: LineState;
  /** "傳送中…" or the failure's text; shown in place of the time. */
  note?: string;
  /** RFC 3339 text or epoch milliseconds; unreadable gives no time text. */
  said_at?: unknown;
  /** None for a system row. */
  name?: string;
  account?: string;
  /** Handed to the lamp maker as it is; the view does not read it. */
  badge?: unknown;
  /** Not for players. */
  seat?: string;
  seq?: number;
  quote?: Quote | null;
  /** The line mentions the reader. */
  mention?: boolean;
  /** Names mentioned in the text, highlighted as "@" + name. */
  mentions?: readonly string[];
}

export type ListLook = "lines" | "bubbles";
/** "gap": a stamp where 5 minutes lie between lines; "each": the time on each line; "tip": as its tooltip. */
export type TimeMode = "gap" | "each" | "tip";

export interface ListStatus {
  /** The first page came (a list the engine keeps whole is always loaded). */
  loaded: boolean;
  /** Older lines exist above the first one shown. */
  more: boolean;
  /** The last load's failure, "" for none. */
  error: string;
}

export interface ListViewOptions {
  look: ListLook;
  time: TimeMode;
  /** Shown when there are no lines. */
  empty: string;
  /** Wall-clock milliseconds, for "today" in the time text. */
  wall(): number;
  /** The user scrolled to the top: ask for older lines. */
  older?(): void;
  /** Replies (the lobby chat): pick a line to answer, jump to a quoted line. */
  reply?: {pick(seq: number): void; jump(seq: number): void};
  /** A failed line was clicked: send it again. */
  retry?(key: string): void;
  /** A name was clicked: the account's user card. */
  card?(account: string, name: string): void;
  /** The badge lamp beside a name; null for none. */
  lamp?(badge: unknown, doc: Document): Element | null;
}

export const LIST_TEXTS = {
  loading: "載入中…",
  older: "往上捲看更早的",
  hiddenQuote: "回覆一則看不到的訊息",
  quoteTitle: "跳到那一則",
  cardTitle: "看他的小卡",
  reply: "回覆",
  replyLabel: (name: string): string => `回覆 ${name}`,
} as const;

/** A time stamp goes before a line that comes this long after the previous one. */
export const GAP_MS = 5 * 60 * 1000;
/** Scrolled this close to the top, the list asks for older lines. */
export const OLDER_EDGE_PX = 4;
/** This close to the bottom before a redraw, the list stays at the bottom. */
export const STICK_PX = 8;
/** Time stamps are centred in the list's width less its scroll bar's room. */
const STAMP_INSET_PX = 12;

// ---- pure parts -------------------------------------------------------------------

/** Epoch milliseconds of a said_at value (RFC 3339 text or a number); null when unreadable. */
export function timeOf(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value !== "string" || value === "") return null;
  const t = Date.parse(value);
  return Number.isFinite(t) ? t : null;
}

const two = (n: number): string => String(n).padStart(2, "0");

/**
 * The time text of a line, in local time: "HH:MM" today, else "M/D HH:MM";
 * "" for an unreadable time. `wall` is now in epoch milliseconds.
 */
export function timeText(value: unknown, wall: number): string {
  const t = timeOf(value);
  if (t === null) return "";
  const d = new Date(t);
  const today = new Date(wall);
  const clock = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const same = d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate();
  return same ? clock : `${d.getMonth() + 1}/${d.getDate()} ${clock}`;
}

/** The status line's text; "" for none. */
export function statusText(status: ListStatus, count: number, empty: string): string {
  if (!status.loaded) return status.error || LIST_TEXTS.loading;
  if (status.more) return status.error || LIST_TEXTS.older;
  return count === 0 ? empty : "";
}

export interface TextPiece {
  text: string;
  /** The piece is "@" + one of the mentioned names. */
  at: boolean;
}

/**
 * A line's text cut into plain pieces and "@name" pieces for the names given;
 * the longest name wins where two start at the same "@". The pieces joined
 * are the text unchanged.
 */
export function mentionPieces(text: string, names: readonly string[]): TextPiece[] {
  const wanted = [...new Set(names.filter((n) => n !== ""))].sort((a, b) => b.length - a.length);
  if (wanted.length === 0) return text === "" ? [] : [{text, at: false}];
  const out: TextPiece[] = [];
  let plain = "";
  let i = 0;
  while (i < text.length) {
    if (text[i] === "@") {
      const name = wanted.find((n) => text.startsWith(n, i + 1));
      if (name !== undefined) {
        if (plain !== "") out.push({text: plain, at: false});
        plain = "";
        out.push({text: `@${name}`, at: true});
        i += name.length + 1;
        continue;
      }
    }
    plain += text[i];
    i += 1;
  }
  if (plain !== "") out.push({text: plain, at: false});
  return out;
}

/** One entry of the drawn list: a line or the time stamp before it. */
export type ListItem = {kind: "line"; line: ListLine} | {kind: "stamp"; key: string; text: string};

/**
 * The list's entries in order. In "gap" mode a stamp precedes the first line
 * with a readable time and every line more than 5 minutes after the previous
 * readable time.
 */
export function listItems(lines: readonly ListLine[], mode: TimeMode, wall: number): ListItem[] {
  const out: ListItem[] = [];
  let last: number | null = null;
  for (const line of lines) {
    if (mode === "gap") {
      const t = timeOf(line.said_at);
      if (t !== null) {
        if (last === null || t - last > GAP_MS) out.push({kind: "stamp", key: `t:${line.key}`, text: timeText(t, wall)});
        last = t;
      }
    }
    out.push({kind: "line", line});
  }
  return out;
}

/** What a line's element shows: equal signatures draw the same element. */
export function lineSignature(line: ListLine, look: ListLook, mode: TimeMode, wall: number, replies: boolean): string {
  const time = mode === "gap" ? "" : timeText(line.said_at, wall);
  const quote = line.quote === "hidden" ? "hidden" : line.quote ? [line.quote.name, line.quote.text, line.quote.seq] : null;
  return JSON.stringify([
    look,
    line.text,
    line.me,
    line.state,
    line.note ?? "",
    time,
    line.name ?? null,
    line.account ?? "",
    line.seat ?? "",
    line.seq ?? null,
    quote,
    replies && line.mention === true,
    replies ? (line.mentions ?? []) : [],
    line.badge === undefined || line.badge === null ? null : JSON.stringify(line.badge),
  ]);
}

// ---- the view --------------------------------------------------------------------

export interface ListView {
  readonly element: HTMLElement;
  /**
   * Draws the rows; rebuilt only when lines, times or the status changed.
   * `stick` scrolls to the bottom; `keepOffset` keeps what the user sees in
   * place after older lines were put on top. Returns whether anything was rebuilt.
   */
  render(lines: readonly ListLine[], status: ListStatus, stick?: boolean, keepOffset?: boolean): boolean;
  /** The element of the line with this key, if drawn. */
  lineElement(key: string): HTMLElement | null;
  /** Within `px` of the bottom. */
  atBottom(px?: number): boolean;
  scrollToBottom(): void;
}

interface Drawn {
  signature: string;
  element: HTMLElement;
}

/**
 * Makes the message list inside `element` (emptied first). Clicks on names,
 * reply buttons, quotes and failed lines go to the options' actions; a
 * scroll to within 4 px of the top asks for older lines.
 */
export function createListView(element: HTMLElement, options: ListViewOptions): ListView {
  const doc = element.ownerDocument;
  const h = createH(doc);
  const prefix = options.look === "bubbles" ? "dm" : "lc";
  const replies = options.reply !== undefined;
  element.replaceChildren();
  const status = h("div", {class: `${prefix}-status`, hidden: true});
  element.append(status);

  let drawn = new Map<string, Drawn>();
  let stamps = new Map<string, Drawn>();
  let signature: string | null = null;
  const byElement = new WeakMap<Element, ListLine>();

  const lineElement = (line: ListLine): HTMLElement => {
    const classes = [`${prefix}-line`, line.me ? "me" : "them"];
    if (options.look === "bubbles") {
      if (line.state) classes.push(line.state);
      const el = h("div", {class: classes.join(" "), "data-key": line.key}, h("span", {class: "dm-text"}, line.text), line.note ? h("span", {class: "dm-note"}, line.note) : null);
      byElement.set(el, line);
      return el;
    }
    if (line.seat && line.seat !== "player") classes.push(`seat-${line.seat}`);
    if (line.state) classes.push(line.state);
    if (replies && line.mention) classes.push("mention");
    if (line.quote) classes.push("has-quote");
    const parts: Array<Node | null> = [];
    if (line.quote === "hidden") parts.push(h("div", {class: "lc-quote hidden"}, LIST_TEXTS.hiddenQuote));
    else if (line.quote) parts.push(h("button", {type: "button", class: "lc-quote", title: LIST_TEXTS.quoteTitle, "data-lv": "quote", "data-seq": line.quote.seq}, `${line.quote.name}：${line.quote.text}`));
    if (line.name !== undefined) {
      const own = line.me || !line.account;
      parts.push(own ? h("span", {class: "lc-name"}, line.name) : h("button", {type: "button", class: "lc-name", title: LIST_TEXTS.cardTitle, "data-lv": "card"}, line.name));
      const lamp = line.badge && options.lamp ? options.lamp(line.badge, doc) : null;
      if (lamp) parts.push(lamp);
    }
    const pieces = replies ? mentionPieces(line.text, line.mentions ?? []) : [{text: line.text, at: false}];
    parts.push(h("span", {class: "lc-text"}, pieces.map((p) => (p.at ? h("span", {class: "lc-at"}, p.text) : p.text))));
    const settled = line.state === "" || line.state === "system";
    if (replies && line.state === "" && line.seq !== undefined && line.name !== undefined) {
      parts.push(h("button", {type: "button", class: "lc-reply", "aria-label": LIST_TEXTS.replyLabel(line.name), "data-lv": "reply"}, LIST_TEXTS.reply));
    }
    const time = settled ? timeText(line.said_at, options.wall()) : "";
    if (line.note) parts.push(h("span", {class: "lc-note"}, line.note));
    else if (options.time === "each" && time !== "") parts.push(h("span", {class: "lc-time"}, time));
    const el = h("div", {class: classes.join(" "), "data-key": line.key}, parts);
    if (options.time === "tip" && !line.note && time !== "") el.setAttribute("title", time);
    byElement.set(el, line);
    return el;
  };

  const stampElement = (text: string): HTMLElement => {
    const el = h("div", {class: `${prefix}-stamp`}, text);
    const width = element.clientWidth - STAMP_INSET_PX;
    if (width > 0) el.style.width = `${width}px`;
    return el;
  };

  const atBottom = (px = STICK_PX): boolean => element.scrollHeight - element.scrollTop - element.clientHeight <= px;

  const render = (lines: readonly ListLine[], st: ListStatus, stick = false, keepOffset = false): boolean => {
    const wall = options.wall();
    const items = listItems(lines, options.time, wall);
    const statusLine = statusText(st, lines.length, options.empty);
    const sigs = items.map((it) => (it.kind === "stamp" ? `s${it.key}|${it.text}` : `l${it.line.key}|${lineSignature(it.line, options.look, options.time, wall, replies)}`));
    const next = JSON.stringify([statusLine, sigs]);
    if (next === signature) {
      if (stick) element.scrollTop = element.scrollHeight;
      return false;
    }
    signature = next;
    const wasBottom = atBottom();
    const oldHeight = element.scrollHeight;
    const oldTop = element.scrollTop;

    status.textContent = statusLine;
    status.hidden = statusLine === "";
    const nextDrawn = new Map<string, Drawn>();
    const nextStamps = new Map<string, Drawn>();
    const wanted: HTMLElement[] = [status];
    items.forEach((it, i) => {
      const sig = sigs[i] ?? "";
      if (it.kind === "stamp") {
        const old = stamps.get(it.key);
        const el = old && old.signature === sig ? old.element : stampElement(it.text);
        nextStamps.set(it.key, {signature: sig, element: el});
        wanted.push(el);
        return;
      }
      const old = drawn.get(it.line.key);
      const el = old && old.signature === sig ? old.element : lineElement(it.line);
      byElement.set(el, it.line);
      nextDrawn.set(it.line.key, {signature: sig, element: el});
      wanted.push(el);
    });
    // Move only what is out of place: unchanged runs stay in the document.
    const keep = new Set(wanted);
    for (const child of Array.from(element.children)) if (!keep.has(child as HTMLElement)) child.remove();
    let cursor: ChildNode | null = element.firstChild;
    for (const el of wanted) {
      if (cursor === el) {
        cursor = cursor.nextSibling;
        continue;
      }
      element.insertBefore(el, cursor);
    }
    drawn = nextDrawn;
    stamps = nextStamps;

    if (stick || wasBottom) element.scrollTop = element.scrollHeight;
    else if (keepOffset) element.scrollTop = oldTop + (element.scrollHeight - oldHeight);
    return true;
  };

  element.addEventListener("scroll", () => {
    if (element.scrollTop <= OLDER_EDGE_PX) options.older?.();
  });
  element.addEventListener("click", (event) => {
    const target = event.target as Element | null;
    const row = target?.closest?.(`.${prefix}-line`) ?? null;
    const line = row ? byElement.get(row) : undefined;
    if (!line) return;
    const action = target?.closest?.("[data-lv]")?.getAttribute("data-lv") ?? null;
    if (action === "card" && line.account) options.card?.(line.account, line.name ?? "");
    else if (action === "reply" && line.seq !== undefined) options.reply?.pick(line.seq);
    else if (action === "quote" && line.quote && line.quote !== "hidden") options.reply?.jump(line.quote.seq);
    else if (action === null && line.state === "failed") options.retry?.(line.key);
  });

  return {
    element,
    render,
    lineElement: (key) => drawn.get(key)?.element ?? null,
    atBottom,
    scrollToBottom: () => {
      element.scrollTop = element.scrollHeight;
    },
  };
}
