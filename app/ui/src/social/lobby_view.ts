// The lobby chat's two places on the page: a collapsible section in the hall
// and the body of the room sidebar's "大廳" tab. Both share one piece, the
// list with its reply bar and input (`buildLobbyInput`); each has its own
// view state so a reply picked in the hall does not follow the user into a
// room. The views read the model every frame and touch the DOM only where
// what they show changed.
import type {Clock} from "../core/clock";
import {createH} from "../core/dom";
import {createListView, STICK_PX, type ListView, type TimeMode} from "./list_view";
import {LOBBY_INPUT_LIMIT, replyBarText, type LobbyChat, type LobbySource, type LobbyView} from "./lobby_model";
import {attachMentionMenu, type MentionMenu} from "./mention_menu";

export const LOBBY_VIEW_TEXTS = {
  title: "大廳聊天",
  fakeTitle: "大廳聊天(假的)",
  placeholder: "說點什麼… Enter 送出",
  fakePlaceholder: "原型模式:不能送出",
  tabPlaceholder: "對大廳說… Enter 送出",
  tabFakePlaceholder: "對大廳說…(原型模式:不能送出)",
  empty: "還沒有人說話,打個招呼吧",
  expand: "展開",
  collapse: "收起",
  cancelReply: "取消回覆",
  inputLabel: "大廳聊天輸入",
  mentions: (n: number): string => `${n} 則提到你的訊息,點了跳到最早沒看過的`,
} as const;

/** How long the line a jump lands on flashes. */
export const FLASH_MS = 1500;
/** The hall section starts collapsed in a window lower than this. */
export const COLLAPSE_BELOW_PX = 640;

export interface LobbyInputOptions {
  from: LobbySource;
  time: Extract<TimeMode, "each" | "tip">;
  /** Something the user did changed what the list shows: draw again now. */
  rerender(): void;
  /** Escape in the input: leave it. */
  escape(): void;
  clock: Clock;
  /** A name was clicked: the account's user card. */
  card?(account: string, name: string): void;
  /** The badge lamp beside a name. */
  lamp?(badge: unknown, doc: Document): Element | null;
}

/** The list, reply bar and input one lobby view shows. */
export interface LobbyInput {
  readonly lines: HTMLElement;
  readonly replyBar: HTMLElement;
  readonly inputWrap: HTMLElement;
  readonly input: HTMLInputElement;
  readonly list: ListView;
  readonly menu: MentionMenu;
  readonly view: LobbyView;
  refreshBar(): void;
  /** Draws the list and runs the view's jump; `markSeen`: mentions in view count as seen. */
  draw(markSeen: boolean): void;
}

/** The font class of the hall section by window size. */
export function fontClass(width: number, height: number): "l" | "m" | "s" {
  if (width >= 1920 && height >= 1000) return "l";
  if (width >= 1600 && height >= 800) return "m";
  return "s";
}

/** Builds the shared list, reply bar and input for `view` (the mention menu becomes the view's). */
export function buildLobbyInput(doc: Document, chat: LobbyChat, view: LobbyView, options: LobbyInputOptions): LobbyInput {
  const h = createH(doc);
  const lines = h("div", {class: "lc-lines sq-scroll-thin selectable"});
  const replyText = h("span", {class: "lc-reply-text"});
  const cancel = h("button", {type: "button", class: "lc-reply-cancel", "aria-label": LOBBY_VIEW_TEXTS.cancelReply}, "✕");
  const replyBar = h("div", {class: "lc-replybar", hidden: true}, replyText, cancel);
  const input = h("input", {type: "text", class: "lc-input", maxlength: LOBBY_INPUT_LIMIT, spellcheck: "false", autocomplete: "off", "aria-label": LOBBY_VIEW_TEXTS.inputLabel}) as HTMLInputElement;
  input.spellcheck = false;
  const inputWrap = h("div", {class: "lc-inputwrap"}, input);
  // The menu first: the keys it takes while open never reach the input's own.
  const menu = attachMentionMenu(input, inputWrap, () => chat.candidates());
  view.menu = menu;

  const refreshBar = (): void => {
    const reply = view.replyTo;
    const text = reply === null ? "" : replyBarText(reply);
    if (replyText.textContent !== text) replyText.textContent = text;
    if (replyBar.hidden !== (reply === null)) replyBar.hidden = reply === null;
  };

  const list = createListView(lines, {
    look: "lines",
    time: options.time,
    empty: LOBBY_VIEW_TEXTS.empty,
    wall: () => options.clock.wall(),
    older: () => {
      if (chat.loadOlder(view)) options.rerender();
    },
    reply: {
      pick: (seq) => {
        const message = chat.allMessages().find((m) => m.seq === seq);
        if (message === undefined) return;
        view.replyTo = {seq, account_id: message.account_id, name: message.name, text: message.text};
        refreshBar();
        input.focus();
      },
      jump: (seq) => {
        chat.jumpTo(view, seq);
        options.rerender();
      },
    },
    retry: (key) => {
      chat.retryLobby(key, view, options.from);
      options.rerender();
    },
    card: options.card,
    lamp: options.lamp,
  });

  cancel.addEventListener("click", () => {
    view.replyTo = null;
    refreshBar();
    input.focus();
  });

  let composing = false;
  input.addEventListener("compositionstart", () => {
    composing = true;
  });
  input.addEventListener("compositionend", () => {
    composing = false;
  });
  input.addEventListener("keydown", (event) => {
    if (event.isComposing || composing || event.defaultPrevented) return;
    if (event.key === "Enter") {
      event.preventDefault();
      chat.sendLobby(input.value, view, options.from);
      input.value = "";
      refreshBar();
      options.rerender();
    } else if (event.key === "Escape") {
      event.preventDefault();
      options.escape();
    }
  });

  const flash = (seq: number): void => {
    const line = list.lineElement(`s${seq}`);
    if (line === null) return;
    lines.scrollTop = line.offsetTop - (lines.clientHeight - line.offsetHeight) / 2;
    line.classList.remove("flash");
    void line.offsetWidth; // restarts the animation when the same line flashes again
    line.classList.add("flash");
    options.clock.setTimeout(() => line.classList.remove("flash"), FLASH_MS);
  };

  // The numbers of the lines at least partly inside the list's scrolled box.
  const inView = (): number[] => {
    const top = lines.scrollTop;
    const bottom = top + lines.clientHeight;
    const seen: number[] = [];
    for (const row of chat.lobbyRows()) {
      if (row.seq === undefined) continue;
      const el = list.lineElement(row.key);
      if (el !== null && el.offsetTop + el.offsetHeight > top && el.offsetTop < bottom) seen.push(row.seq);
    }
    return seen;
  };

  const draw = (markSeen: boolean): void => {
    list.render(chat.lobbyRows(), {loaded: chat.loaded(), more: !chat.atTop(), error: chat.error}, view.stick, view.keepOffset);
    view.stick = false;
    view.keepOffset = false;
    const landed = chat.stepJump(view);
    if (landed !== null) flash(landed);
    // Reading the layout costs a reflow: only while a mention waits to be seen.
    if (markSeen && chat.unseenMentions().length > 0) {
      const atBottom = list.atBottom(STICK_PX);
      chat.markSeenOnScroll({atBottom, visible: atBottom ? [] : inView()});
    }
  };

  return {lines, replyBar, inputWrap, input, list, menu, view, refreshBar, draw};
}

export interface HallLobbyDeps {
  doc: Document;
  win: Pick<Window, "innerWidth" | "innerHeight">;
  clock: Clock;
  /** The engine answered: real messages and sending. */
  live(): boolean;
  /** A hall dialog is open: the section steps aside. */
  dialogOpen(): boolean;
  card?(account: string, name: string): void;
  lamp?(badge: unknown, doc: Document): Element | null;
}

/** The hall's lobby chat section. */
export class HallLobbyChat {
  readonly view: LobbyView;
  private root: HTMLElement | null = null;
  private parts: {title: HTMLElement; last: HTMLElement; at: HTMLButtonElement; toggle: HTMLButtonElement; body: HTMLElement; box: LobbyInput} | null = null;
  private shown = "";

  constructor(
    private readonly chat: LobbyChat,
    private readonly deps: HallLobbyDeps,
  ) {
    this.view = chat.createView();
  }

  get element(): HTMLElement | null {
    return this.root;
  }

  /** Once: the section at the end of `host` (the hall body's chat place). */
  build(host: HTMLElement): void {
    if (this.root !== null) return;
    const h = createH(this.deps.doc);
    const title = h("span", {class: "lc-title"}, LOBBY_VIEW_TEXTS.title);
    const last = h("span", {class: "lc-last"});
    const at = h("button", {type: "button", class: "lc-at", hidden: true}, "@") as HTMLButtonElement;
    const toggle = h("button", {type: "button", class: "lc-toggle"}) as HTMLButtonElement;
    const box = buildLobbyInput(this.deps.doc, this.chat, this.view, {
      from: "lobby",
      time: "each",
      rerender: () => this.refresh(),
      escape: () => box.input.blur(),
      clock: this.deps.clock,
      card: this.deps.card,
      lamp: this.deps.lamp,
    });
    const body = h("div", {class: "lc-body"}, box.lines, box.replyBar, box.inputWrap);
    const root = h("section", {class: "lobby-chat", "aria-label": LOBBY_VIEW_TEXTS.title}, h("div", {class: "lc-bar"}, title, last, at, toggle), body);
    at.addEventListener("click", () => {
      if (this.collapsed()) this.chat.setCollapsed(false);
      this.chat.jumpToFirstMention(this.view);
      this.refresh();
    });
    toggle.addEventListener("click", () => {
      this.chat.setCollapsed(!this.collapsed());
      this.view.stick = true;
      this.refresh();
    });
    host.append(root);
    this.root = root;
    this.parts = {title, last, at, toggle, body, box};
  }

  collapsed(): boolean {
    return this.chat.collapsedChoice() ?? this.deps.win.innerHeight < COLLAPSE_BELOW_PX;
  }

  /** Every hall frame. */
  refresh(): void {
    const root = this.root;
    const parts = this.parts;
    if (root === null || parts === null) return;
    const chat = this.chat;
    chat.syncSegment();
    const collapsed = this.collapsed();
    const font = fontClass(this.deps.win.innerWidth, this.deps.win.innerHeight);
    const live = this.deps.live();
    const inert = this.deps.dialogOpen();
    const shown = `${collapsed}|${font}|${live}|${inert}`;
    if (shown !== this.shown) {
      this.shown = shown;
      for (const size of ["l", "m", "s"]) root.classList.toggle(size, size === font);
      root.classList.toggle("collapsed", collapsed);
      if (inert && root.contains(this.deps.doc.activeElement)) (this.deps.doc.activeElement as HTMLElement).blur();
      root.toggleAttribute("inert", inert);
      parts.box.input.disabled = !live;
      parts.box.input.placeholder = live ? LOBBY_VIEW_TEXTS.placeholder : LOBBY_VIEW_TEXTS.fakePlaceholder;
      parts.title.textContent = live ? LOBBY_VIEW_TEXTS.title : LOBBY_VIEW_TEXTS.fakeTitle;
      parts.toggle.textContent = collapsed ? LOBBY_VIEW_TEXTS.expand : LOBBY_VIEW_TEXTS.collapse;
      parts.toggle.setAttribute("aria-expanded", collapsed ? "false" : "true");
      parts.body.hidden = collapsed;
      parts.last.hidden = !collapsed;
    }
    chat.markDrawn();
    if (collapsed) {
      const line = chat.summary();
      if (parts.last.textContent !== line) parts.last.textContent = line;
    } else {
      parts.box.draw(true);
    }
    const n = chat.unseenMentions().length;
    const label = n > 0 ? LOBBY_VIEW_TEXTS.mentions(n) : "";
    if (parts.at.hidden !== (n === 0)) parts.at.hidden = n === 0;
    if (parts.at.title !== label) {
      parts.at.title = label;
      parts.at.setAttribute("aria-label", label);
    }
  }
}

export interface LobbyTabDeps {
  doc: Document;
  clock: Clock;
  live(): boolean;
  card?(account: string, name: string): void;
  lamp?(badge: unknown, doc: Document): Element | null;
}

/** A gap this long between draws means the tab was away: its first frame back marks nothing seen. */
const AWAY_MS = 250;

/** The room sidebar's "大廳" tab body: a one-line summary over the shared list and input. */
export class LobbyTabBody {
  readonly view: LobbyView;
  private box: LobbyInput | null = null;
  private summary: HTMLElement | null = null;
  private pane: HTMLElement | null = null;
  private lastDraw = -Infinity;

  constructor(
    private readonly chat: LobbyChat,
    private readonly deps: LobbyTabDeps,
  ) {
    this.view = chat.createView();
  }

  build(pane: HTMLElement): void {
    if (this.box !== null) return;
    const h = createH(this.deps.doc);
    const summary = h("div", {class: "sb-lobby-last"});
    const box = buildLobbyInput(this.deps.doc, this.chat, this.view, {
      from: "room",
      time: "tip",
      rerender: () => this.draw(false),
      escape: () => box.input.blur(),
      clock: this.deps.clock,
      card: this.deps.card,
      lamp: this.deps.lamp,
    });
    // Typing in the lobby gives the sidebar its typing look.
    const typing = (on: boolean): void => void pane.closest("#sidebar, aside")?.classList.toggle("lobby-typing", on);
    box.input.addEventListener("focus", () => typing(true));
    box.input.addEventListener("blur", () => typing(false));
    pane.append(summary, box.lines, box.replyBar, box.inputWrap);
    this.box = box;
    this.summary = summary;
    this.pane = pane;
  }

  /** Every frame while the tab shows. Minimised, only the summary line. */
  draw(minimised: boolean): void {
    const box = this.box;
    if (box === null || this.summary === null || this.pane === null) return;
    const chat = this.chat;
    const live = this.deps.live();
    if (box.input.disabled === live) box.input.disabled = !live;
    const placeholder = live ? LOBBY_VIEW_TEXTS.tabPlaceholder : LOBBY_VIEW_TEXTS.tabFakePlaceholder;
    if (box.input.placeholder !== placeholder) box.input.placeholder = placeholder;
    const line = chat.summary();
    if (this.summary.textContent !== line) this.summary.textContent = line;
    for (const el of [box.lines, box.inputWrap]) if (el.hidden !== minimised) el.hidden = minimised;
    if (minimised) box.replyBar.hidden = true;
    else box.refreshBar();
    chat.markDrawn();
    if (minimised) {
      this.lastDraw = -Infinity;
      return;
    }
    const now = this.deps.clock.now();
    const back = now - this.lastDraw > AWAY_MS;
    this.lastDraw = now;
    // The sidebar places the first frame back (the earliest unseen mention in the middle): only later scrolls count as seeing.
    box.draw(!back);
  }

  list(): HTMLElement | null {
    return this.box?.lines ?? null;
  }

  earliestUnreadMention(): string | null {
    const first = this.chat.unseenMentions()[0];
    return first === undefined ? null : `s${first.seq}`;
  }

  focus(): void {
    this.box?.input.focus();
  }

  leave(): void {
    this.box?.menu.close();
    this.box?.input.blur();
  }
}
