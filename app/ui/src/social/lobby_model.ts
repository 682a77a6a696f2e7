// The lobby chat shared by everyone signed in: the newest messages arrive as
// a segment inside the engine state, older pages and sends go to the service
// through the engine. The model merges the two, keeps the user's unsent lines
// with their retry, works out quotes and mentions, and remembers per account
// what the user has seen. It is plain data over injected deps: the views in
// the hall and the room sidebar read it and draw.
import type {EngineState} from "../bridge/bridge";
import type {PageStorage} from "../core/storage";
import {record, text} from "../core/snapshot";
import {LobbyMarks} from "./lobby_marks";
import {
  blockedAccounts,
  LOBBY_PAGE,
  ownAccount,
  rawSegment,
  readMessage,
  readMessages,
  shortText,
  type LobbyMention,
  type LobbyMessage,
  type LobbyQuoteSource,
} from "./lobby_messages";
import {sampleLines} from "./lobby_sample";
import type {ListLine, Quote} from "./list_view";

export const LOBBY_TEXTS = {
  olderFailed: "讀不到更早的訊息,等一下再試。",
  tooFast: "說太快了",
  tryLater: "等一下再試。",
  pending: "傳送中…",
  fake: "假的",
  empty: "還沒有人說話",
  loading: "載入中…",
} as const;

/** Waiting after a failed older page before the next try. */
export const OLDER_RETRY_MS = 3000;
/** Characters of a quoted line. */
export const QUOTE_CHARS = 30;
/** Older pages a jump may load looking for its line. */
export const JUMP_PAGES = 3;
/** The prototype's own account id. */
export const FAKE_ME = "fake-me";
/** Input limit of the lobby's text field, in characters. */
export const LOBBY_INPUT_LIMIT = 120;
export const COLLAPSED_KEY = "tv-lobby-chat-collapsed";
const NONCE_SPAN = 2 ** 32;
const NONCE_START_BELOW = 2 ** 31;

/** The mention menu as the model uses it: what the user picked for a text, then forget. */
export interface MentionCollector {
  collect(text: string): LobbyMention[];
  forget(): void;
}

/** One lobby list's state: the hall section and the sidebar tab each have one. */
export interface LobbyView {
  replyTo: LobbyQuoteSource | null;
  jump: {seq: number; pages: number} | null;
  /** Keep the list at its bottom on the next draw. */
  stick: boolean;
  /** Older lines were prepended: keep what the user looks at in place. */
  keepOffset: boolean;
  menu: MentionCollector | null;
}

export type LobbySource = "lobby" | "room";

/** A row of the lobby list: the list view's line, with the prototype's mark. */
export interface LobbyRow extends ListLine {
  state: "" | "pending" | "failed";
  said_at: string;
  /** A sample line of the prototype. */
  fake: boolean;
  quote: Quote | null;
  mention: boolean;
  mentions: string[];
}

interface Pending {
  text: string;
  nonce: number;
  /** Why it was not sent; empty while it is on its way. */
  failed: string;
  replyTo: LobbyQuoteSource | null;
  mentions: LobbyMention[];
}

export interface LobbyDeps {
  state(): EngineState | null;
  /** The engine answered: real messages. Otherwise the prototype's sample lines. */
  live(): boolean;
  /** The shell is there to pass requests to the service. */
  canCall(): boolean;
  api(method: string, path: string, options?: {params?: Record<string, unknown>; body?: unknown}): Promise<unknown>;
  now(): number;
  /** Milliseconds since the epoch, for the sample lines' times. */
  wall(): number;
  storage: PageStorage;
  report(name: string, params: Record<string, unknown>): void;
  ownName(): string;
  /** The account's lit badge (none until badges land). */
  badge?(account: string): unknown;
  random?(): number;
}

/** A message mentions `me` when another wrote it naming or answering `me`. */
export function mentionsMe(message: LobbyMessage, me: string | null): boolean {
  if (me === null || message.account_id === me) return false;
  return (message.mentions ?? []).some((m) => m.account_id === me) || message.reply_to?.account_id === me;
}

/** A reply's quote: hidden when incomplete or from a blocked account; cut to 30 characters with "…" (at exactly 30 too). */
export function quoteOf(reply: LobbyQuoteSource, blocked: readonly string[]): Quote {
  if (reply.name === "" || reply.text === "" || reply.account_id === "" || blocked.includes(reply.account_id)) return "hidden";
  return {seq: reply.seq, name: reply.name, text: shortText(reply.text, QUOTE_CHARS, true)};
}

/** The reply bar's line: the same cut, without "…" at exactly 30. */
export function replyBarText(reply: LobbyQuoteSource): string {
  return `回覆 ${reply.name}:${shortText(reply.text, QUOTE_CHARS, false)}`;
}

/**
 * Whom "@" offers: the speakers of the last 50 posted messages, newest first,
 * then the online users by display name; each once, never the user or a
 * blocked account.
 */
export function mentionCandidates(messages: readonly LobbyMessage[], online: unknown, me: string | null, blocked: readonly string[]): LobbyMention[] {
  const out: LobbyMention[] = [];
  const seen = new Set<string>();
  const add = (account: string | null, name: string | null): void => {
    if (account === null || account === "" || name === null || account === me || blocked.includes(account) || seen.has(account)) return;
    seen.add(account);
    out.push({account_id: account, name});
  };
  for (let i = messages.length - 1; i >= Math.max(0, messages.length - LOBBY_PAGE); i--) add(messages[i]!.account_id, text(messages[i]!.name));
  if (Array.isArray(online)) {
    for (const user of online) {
      const r = record(user);
      add(text(r?.account_id), text(r?.display_name));
    }
  }
  return out;
}

function failureReason(error: unknown): string {
  const r = record(error);
  if (r !== null && (r.status === 429 || r.code === "rate_limited")) return LOBBY_TEXTS.tooFast;
  return error instanceof Error && error.message !== "" ? error.message : LOBBY_TEXTS.tryLater;
}

export class LobbyChat {
  /** Bumped on account change: answers to an older epoch are dropped. */
  epoch = 0;
  /** Bumped when older pages stop fitting the segment. */
  olderGen = 0;
  top = false;
  pulled = false;
  fetching = false;
  retryAt = 0;
  error = "";
  nonce: number;
  readonly extra = new Map<number, LobbyMessage>();
  readonly pending: Pending[] = [];
  readonly marks: LobbyMarks;
  private readonly views = new Set<LobbyView>();
  // The raw segment last seen (undefined: none yet) and its reading.
  private rawSeg: unknown[] | null | undefined = undefined;
  private seg: LobbyMessage[] | null = null;
  private samples: LobbyMessage[] | null = null;
  private allCache: {key: string; list: LobbyMessage[]} | null = null;
  private rowsCache: {key: string; rows: LobbyRow[]} | null = null;
  private pendingVersion = 0;

  constructor(private readonly deps: LobbyDeps) {
    this.nonce = Math.floor((deps.random ?? Math.random)() * NONCE_START_BELOW);
    this.marks = new LobbyMarks(deps.storage);
  }

  /** A list's view state; the model cancels its jump and resets it with the chat. */
  createView(menu: MentionCollector | null = null): LobbyView {
    const view: LobbyView = {replyTo: null, jump: null, stick: true, keepOffset: false, menu};
    this.views.add(view);
    return view;
  }

  // ---- the segment and the pages -------------------------------------------

  /** Merges the state's newest segment into the older messages; called before every use. */
  syncSegment(): void {
    const raw = this.deps.live() ? rawSegment(this.deps.state()) : this.sampleRaw();
    if (raw === this.rawSeg) return;
    this.rawSeg = raw;
    const prev = this.seg;
    const next = raw === null ? null : readMessages(raw);
    this.seg = next;
    if (next === null || next.length === 0) return;
    const first = next[0]!.seq;
    const last = next[next.length - 1]!.seq;
    const inNext = new Set(next.map((m) => m.seq));
    const prevLast = prev !== null && prev.length > 0 ? prev[prev.length - 1]!.seq : null;
    // A gap after the previous segment, a short segment (the whole chat) or a
    // message that vanished from the middle: the older pages no longer join
    // up with it, so paging starts over from here.
    const gap = prevLast !== null && prevLast + 1 < first;
    const vanished = prev !== null && prev.some((m) => m.seq >= first && m.seq <= last && !inNext.has(m.seq));
    if (gap || next.length < LOBBY_PAGE || vanished) {
      for (const seq of [...this.extra.keys()]) if (seq <= last) this.extra.delete(seq);
      this.top = false;
      this.pulled = false;
      this.fetching = false;
      this.retryAt = 0;
      this.error = "";
      this.olderGen += 1;
      for (const view of this.views) view.jump = null;
      return;
    }
    for (const m of prev ?? []) if (m.seq < first) this.extra.set(m.seq, m);
    for (const seq of inNext) this.extra.delete(seq);
  }

  private sampleRaw(): unknown[] {
    this.samples ??= sampleLines(this.deps.wall());
    return this.samples;
  }

  /** The segment has arrived (always in the prototype). */
  loaded(): boolean {
    this.syncSegment();
    return this.seg !== null;
  }

  /** The segment and the older messages by number, blocked accounts left out. */
  allMessages(): LobbyMessage[] {
    this.syncSegment();
    const seg = this.seg ?? [];
    const blocked = blockedAccounts(this.deps.state());
    const key = `${this.olderGen}|${seg.length}|${seg[seg.length - 1]?.seq ?? 0}|${this.extra.size}|${blocked.join(",")}|${this.deps.live()}`;
    if (this.allCache !== null && this.allCache.key === key && this.allCacheSeg === seg) return this.allCache.list;
    const merged = new Map(this.extra);
    for (const m of seg) merged.set(m.seq, m);
    const list = [...merged.values()].filter((m) => !blocked.includes(m.account_id)).sort((a, b) => a.seq - b.seq);
    this.allCache = {key, list};
    this.allCacheSeg = seg;
    return list;
  }
  private allCacheSeg: LobbyMessage[] | null = null;

  /** No older page to ask for. */
  atTop(): boolean {
    const all = this.allMessages();
    return this.top || all.length === 0 || all[0]!.seq <= 1 || (!this.pulled && (this.seg?.length ?? 0) < LOBBY_PAGE);
  }

  /** Asks for the page before the oldest known message; whether a request was started. */
  loadOlder(view: LobbyView): boolean {
    const all = this.allMessages();
    if (!this.deps.canCall() || all.length === 0 || this.fetching || this.atTop() || this.deps.now() < this.retryAt) return false;
    this.fetching = true;
    const epoch = this.epoch;
    const gen = this.olderGen;
    const current = (): boolean => epoch === this.epoch && gen === this.olderGen;
    const before = Math.min(all[0]!.seq, ...this.extra.keys());
    this.deps.api("GET", "/v1/lobby/messages?before={before}", {params: {before}}).then(
      (reply) => {
        if (!current()) return;
        const page = readMessages(record(reply)?.messages);
        for (const m of page) this.extra.set(m.seq, m);
        this.pulled = true;
        this.top = page.length < LOBBY_PAGE || page[0]!.seq <= 1;
        view.keepOffset = true;
        this.error = "";
      },
      (error: unknown) => {
        if (epoch !== this.epoch) return;
        this.retryAt = this.deps.now() + OLDER_RETRY_MS;
        this.error = error instanceof Error && error.message !== "" ? error.message : LOBBY_TEXTS.olderFailed;
      },
    ).finally(() => {
      if (current()) this.fetching = false;
    });
    return true;
  }

  // ---- rows ------------------------------------------------------------------

  /** The user's account: the state's, or the prototype's own. */
  me(): string | null {
    return this.deps.live() ? ownAccount(this.deps.state()) : FAKE_ME;
  }

  /** The rows for the message list: posted lines, then the user's unsent ones. */
  lobbyRows(): LobbyRow[] {
    const all = this.allMessages();
    const live = this.deps.live();
    const me = this.me();
    const blocked = blockedAccounts(this.deps.state());
    const key = `${this.pendingVersion}|${me}|${blocked.join(",")}|${live}`;
    if (this.rowsCache !== null && this.rowsCache.key === key && this.rowsAll === all) return this.rowsCache.rows;
    const badge = this.deps.badge ?? (() => null);
    const rows: LobbyRow[] = all.map((m) => ({
      key: `s${m.seq}`,
      seq: m.seq,
      account: live ? m.account_id : "",
      name: m.name,
      text: m.text,
      me: live && me !== null && m.account_id === me,
      state: "",
      note: live ? "" : LOBBY_TEXTS.fake,
      said_at: m.said_at,
      fake: !live,
      quote: m.reply_to ? quoteOf(m.reply_to, blocked) : null,
      mention: mentionsMe(m, me),
      mentions: (m.mentions ?? []).map((x) => x.name).filter((name) => name !== ""),
      badge: live ? badge(m.account_id) : null,
    }));
    const name = this.deps.ownName();
    for (const p of this.pending) {
      rows.push({
        key: `p${p.nonce}`,
        account: me ?? "",
        name,
        text: p.text,
        me: true,
        state: p.failed !== "" ? "failed" : "pending",
        note: p.failed !== "" ? `沒送出:${p.failed}(點一下重送)` : LOBBY_TEXTS.pending,
        said_at: "",
        fake: false,
        quote: p.replyTo ? quoteOf(p.replyTo, blocked) : null,
        mention: false,
        mentions: p.mentions.map((x) => x.name),
        badge: me !== null ? badge(me) : null,
      });
    }
    this.rowsCache = {key, rows};
    this.rowsAll = all;
    return rows;
  }
  private rowsAll: LobbyMessage[] | null = null;

  /** The collapsed section's one line: the newest posted message. */
  summary(): string {
    const all = this.allMessages();
    const newest = all[all.length - 1];
    if (newest !== undefined) return `${newest.name} ${newest.text}`;
    return this.loaded() ? LOBBY_TEXTS.empty : LOBBY_TEXTS.loading;
  }

  /** Whom the "@" menu offers now. */
  candidates(): LobbyMention[] {
    const state = this.deps.state();
    const online = record(record(state?.events)?.online)?.users;
    return mentionCandidates(this.allMessages(), this.deps.live() ? online : null, this.me(), blockedAccounts(state));
  }

  // ---- marks -----------------------------------------------------------------

  /** The user and the marks' first run (once the segment is there); null without an account. */
  private markOwner(): string | null {
    const me = this.me();
    if (me === null || !this.loaded()) return null;
    const all = this.allMessages();
    this.marks.start(me, all[all.length - 1]?.seq ?? 0);
    return me;
  }

  /** Messages that mention the user, newer than the seen-mention mark, oldest first. */
  unseenMentions(): LobbyMessage[] {
    const me = this.markOwner();
    if (me === null) return [];
    const mark = this.marks.get("mention", me) ?? 0;
    return this.allMessages().filter((m) => m.seq > mark && mentionsMe(m, me));
  }

  /** How many messages came since the user last saw a lobby list (own lines and mentions aside). */
  newSinceSeen(): number {
    const me = this.markOwner();
    if (me === null) return 0;
    const mark = this.marks.get("latest", me) ?? 0;
    return this.allMessages().filter((m) => m.seq > mark && m.account_id !== me && !mentionsMe(m, me)).length;
  }

  /** A lobby list was drawn: everything in it counts as seen. */
  markDrawn(): void {
    const me = this.markOwner();
    const all = this.allMessages();
    if (me !== null && all.length > 0) this.marks.raise("latest", me, all[all.length - 1]!.seq);
  }

  /** Mentions the user has scrolled to: all when the list is at its bottom, else up to the highest one in view. */
  markSeenOnScroll(lines: {atBottom: boolean; visible: readonly number[]}): void {
    const me = this.markOwner();
    const unseen = this.unseenMentions();
    if (me === null || unseen.length === 0) return;
    const shown = new Set(lines.visible);
    const seen = lines.atBottom ? unseen : unseen.filter((m) => shown.has(m.seq));
    if (seen.length > 0) this.marks.raise("mention", me, seen[seen.length - 1]!.seq);
  }

  // ---- jumping ---------------------------------------------------------------

  /** Sets the view's jump to the earliest unseen mention; false when there is none. */
  jumpToFirstMention(view: LobbyView): boolean {
    const first = this.unseenMentions()[0];
    if (first === undefined) return false;
    this.jumpTo(view, first.seq);
    return true;
  }

  jumpTo(view: LobbyView, seq: number): void {
    view.jump = {seq, pages: 0};
  }

  /**
   * One draw's step of the view's jump: the number to bring into view and
   * flash once its line is there; null meanwhile (a page may be loading) or
   * when the jump gave up.
   */
  stepJump(view: LobbyView): number | null {
    const jump = view.jump;
    if (jump === null) return null;
    const all = this.allMessages();
    if (all.some((m) => m.seq === jump.seq)) {
      view.jump = null;
      return jump.seq;
    }
    if (this.fetching) return null;
    const oldest = all[0]?.seq ?? 0;
    if (jump.pages >= JUMP_PAGES || this.atTop() || jump.seq > oldest || !this.loadOlder(view)) {
      view.jump = null;
      return null;
    }
    jump.pages += 1;
    return null;
  }

  // ---- sending ---------------------------------------------------------------

  /** Sends a line: the view's reply and the menu's picks go with it. */
  sendLobby(raw: string, view: LobbyView, from: LobbySource): void {
    const line = raw.trim();
    if (line === "" || !this.deps.canCall()) return;
    this.nonce = (this.nonce + 1) % NONCE_SPAN;
    const replyTo = view.replyTo;
    view.replyTo = null;
    const mentions = view.menu?.collect(line) ?? [];
    view.menu?.forget();
    const entry: Pending = {text: line, nonce: this.nonce, failed: "", replyTo, mentions};
    this.pending.push(entry);
    this.pendingVersion += 1;
    this.send(entry, view, from);
  }

  /** Sends a failed line again under its own nonce, so the service can drop a duplicate. */
  retryLobby(key: string, view: LobbyView, from: LobbySource): void {
    const entry = this.pending.find((p) => `p${p.nonce}` === key && p.failed !== "");
    if (entry === undefined) return;
    entry.failed = "";
    this.pendingVersion += 1;
    this.send(entry, view, from);
  }

  private send(entry: Pending, view: LobbyView, from: LobbySource): void {
    view.stick = true;
    const epoch = this.epoch;
    const body: Record<string, unknown> = {text: entry.text, nonce: entry.nonce};
    if (entry.replyTo !== null) body.reply_to = entry.replyTo.seq;
    if (entry.mentions.length > 0) body.mentions = entry.mentions.map((m) => m.account_id);
    this.deps.api("POST", "/v1/lobby/messages", {body}).then(
      (reply) => {
        if (epoch !== this.epoch) return;
        const at = this.pending.indexOf(entry);
        if (at >= 0) this.pending.splice(at, 1);
        this.pendingVersion += 1;
        const message = readMessage(reply);
        if (message !== null && !(this.seg ?? []).some((m) => m.seq === message.seq)) this.extra.set(message.seq, message);
        view.stick = true;
        this.deps.report("lobby_chat_send", {from});
      },
      (error: unknown) => {
        if (epoch !== this.epoch) return;
        entry.failed = failureReason(error);
        this.pendingVersion += 1;
      },
    );
  }

  // ---- the account -----------------------------------------------------------

  /** Another account (or none): the chat starts over; each view keeps its menu, which forgets. */
  resetLobbyChat(): void {
    this.epoch += 1;
    this.rawSeg = undefined;
    this.seg = null;
    this.extra.clear();
    this.top = false;
    this.pulled = false;
    this.fetching = false;
    this.retryAt = 0;
    this.error = "";
    this.pending.length = 0;
    this.pendingVersion += 1;
    this.allCache = null;
    for (const view of this.views) {
      view.replyTo = null;
      view.jump = null;
      view.stick = true;
      view.keepOffset = false;
      view.menu?.forget();
    }
  }

  // ---- the hall section's stored preference ---------------------------------

  /** The stored collapse choice; null when the user never chose. */
  collapsedChoice(): boolean | null {
    const value = this.deps.storage.readText(COLLAPSED_KEY);
    return value === "1" ? true : value === "0" ? false : null;
  }

  setCollapsed(collapsed: boolean): void {
    this.deps.storage.writeText(COLLAPSED_KEY, collapsed ? "1" : "0");
  }
}
