import {placeholder, type Deps} from "../areas";
import {createH} from "../core/dom";
import {isHiddenRoom, ownDisplayName, viewsAsAudience} from "../core/derived";
import {memberId, roomState} from "../core/snapshot";
import {makeCanvas, rasterCanvas} from "../gfx/canvas";
import {drawText, shorten, textWidth} from "../gfx/text";
import {openPanelKind} from "../panels/panels";
import type {BubbleStage, Box, Ctx} from "../world/frame";
import {composing, walkDirection} from "../world/keys";
import {wrapText} from "../world/wrap_text";
import {BUBBLE_TEXT, BubbleCache, CACHE_MAX, bubbleGeometry, type BubbleGeometry} from "./bubbles";
import {createListView, type ListLine, type ListView} from "./list_view";
import {
  BubbleModel,
  CHAT_INPUT_MAX,
  CHAT_MIN_KEY,
  ROOM_CHAT_TEXTS as TEXTS,
  TabSettle,
  badgeCount,
  chatRows,
  liveNoteFor,
  lobbyTabLabel,
  readLines,
  readPending,
  retryNonce,
  roomKey,
  tabBadge,
  type ChatLine,
  type LiveNote,
} from "./room_chat";

// The room chat as the page runs it: the sidebar's input line and its keys,
// sending and re-sending through the engine, the list (full or one line), the
// tabs over the room and lobby chats, and the speech bubbles on the map.

export type ChatTab = "room" | "lobby";

/** What the sidebar, the room's entry and exit and the frame ask of the room chat. */
export interface RoomChat {
  /** Every frame: the input's placeholder and state; an open input closes outside the room. */
  refreshChatInput(): void;
  /** Every frame while the sidebar shows: the tabs and the list. */
  drawRoomChat(): void;
  toggleChatMin(): void;
  setChatMinimised(flag: boolean): void;
  openChatInput(): void;
  closeChatInput(): void;
  /** The input is being typed in. */
  chatOpen(): boolean;
  sendRoomLine(): Promise<void>;
  retryRoomLine(key: string): Promise<void>;
  chatRows(): ListLine[];
  /** The tab buttons: un-minimises first, then switches. */
  switchChatTab(tab: ChatTab): void;
  /** Back to the room tab (the sidebar hid). */
  resetChatTab(): void;
  chatTab(): ChatTab;
  /** A text selection lies inside the room chat's lines (copying from there keeps the context menu). */
  chatSelection(): boolean;
  drawBubbles(ctx: Ctx, boxes: Box[], at: BubbleStage): void;
}

/** The lobby chat's part in the sidebar's "大廳" tab (the lobby chat's area). */
export interface LobbyTab {
  /** Builds the lobby pane's list, summary line and input into `pane` (once). */
  buildLobbyTab(pane: HTMLElement): void;
  /** Every frame while the tab shows; minimised: the one-line summary only. */
  drawLobbyTab(minimised: boolean): void;
  /** The pane's scrolling list, once built. */
  lobbyList(): HTMLElement | null;
  /** The row key of the earliest unread mention, null for none. */
  earliestUnreadMention(): string | null;
  unseenMentions(): number;
  /** Lobby lines came since the user last looked. */
  lobbyNews(): boolean;
  focusLobbyInput(): void;
  leaveLobbyInput(): void;
}

export interface Badges {
  badgeOf(account: string): unknown;
  ownBadge(): unknown;
  lamp(badge: unknown, doc: Document): Element | null;
}
export interface UserCard {
  openUserCard(account: string, name: string): void;
}
interface DecorEditor {
  decorEditing(): boolean;
}

const STICK_UNITS = 4;
const ARROWS = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"]);

/** The pieces other areas will fill; each is a named placeholder until then (tests hand their own). */
export interface RoomChatLater {
  lobby: LobbyTab;
  badges: Badges;
  card: UserCard;
}

export function createRoomChat(deps: Deps, later: Partial<RoomChatLater> = {}): RoomChat {
  const {bridge, clock, store, storage, win} = deps;
  const doc = win.document;
  const h = createH(doc);
  const pb = {bridge};
  const lobby = later.lobby ?? placeholder<LobbyTab>(
    "lobbyChat",
    {
      buildLobbyTab: () => undefined,
      drawLobbyTab: () => undefined,
      lobbyList: () => null,
      earliestUnreadMention: () => null,
      unseenMentions: () => 0,
      lobbyNews: () => false,
      focusLobbyInput: () => undefined,
      leaveLobbyInput: () => undefined,
    },
    pb,
  );
  const badges = later.badges ?? placeholder<Badges>("badges", {badgeOf: () => null, ownBadge: () => null, lamp: () => null}, pb);
  const card = later.card ?? placeholder<UserCard>("userCard", {openUserCard: () => undefined}, pb);
  const decor = placeholder<DecorEditor>("decor", {decorEditing: () => false}, pb);

  let open = false;
  let min = storage.readText(CHAT_MIN_KEY) === "1";
  let tab: ChatTab = "room";
  let enteredLobby = false;
  let lobbyStick = true;
  let placed: number | null = null;
  let listened: HTMLElement | null = null;
  let note: LiveNote | null = null;
  const local: Array<{seq: number; from: "me"; name: string; text: string; nonce: number}> = [];
  const bubbles = new BubbleModel();
  const settle = new TabSettle();
  const pictures = new BubbleCache((raster) => rasterCanvas(raster, doc));
  let view: ListView | null = null;
  let drawnFrom: unknown[] | null = null;

  const prototype = (): boolean => !bridge.native;
  const scenes = () => deps.area("scenes");
  const inRoomScene = (): boolean => scenes().world?.mode === "room";
  const key = (): string => roomKey({prototype: prototype(), live: store.live, room: store.state?.room, roomId: store.state?.room_id});
  const chatState = (): Record<string, unknown> | null => {
    const chat = store.state?.chat;
    return typeof chat === "object" && chat !== null && !Array.isArray(chat) ? (chat as Record<string, unknown>) : null;
  };
  const lines = (): ChatLine[] => (prototype() ? readLines(local) : store.live ? readLines(chatState()?.lines) : []);
  const you = (): number | null => memberId(roomState(store.state)?.you);
  const panel = (): HTMLElement | null => doc.getElementById("sb-chat");
  const sidebar = (): HTMLElement | null => doc.getElementById("sidebar") ?? panel()?.closest("aside") ?? null;
  const notice = (line: string): void => deps.area("hallNotice").show(line);
  const failure = (e: unknown): string => TEXTS.sendFailed + (e instanceof Error ? e.message : typeof e === "object" && e !== null && "message" in e ? String((e as {message: unknown}).message) : String(e));

  // ---- the input -----------------------------------------------------------------
  const input = h("input", {type: "text", class: "sb-chat-input", maxlength: CHAT_INPUT_MAX, spellcheck: "false", autocomplete: "off", placeholder: TEXTS.closed}) as HTMLInputElement;
  input.spellcheck = false;

  const panelClasses = (): void => {
    const side = sidebar();
    side?.classList.toggle("chat-min", min);
    side?.classList.toggle("chat-typing", open);
    const button = doc.getElementById("sb-chat-min");
    if (button !== null && button.textContent !== (min ? TEXTS.minimised : TEXTS.expanded)) button.textContent = min ? TEXTS.minimised : TEXTS.expanded;
  };

  const closedPlaceholder = (): string => (isHiddenRoom(store) ? TEXTS.hidden : TEXTS.closed);

  const openChatInput = (): void => {
    if (tab === "lobby") {
      lobby.focusLobbyInput();
      return;
    }
    if (isHiddenRoom(store)) return;
    open = true;
    scenes().releaseWalkKeys();
    input.value = "";
    input.placeholder = TEXTS.open;
    panelClasses();
    if (doc.activeElement !== input) input.focus();
  };

  const closeChatInput = (): void => {
    if (!open) return;
    open = false;
    if (doc.activeElement === input) input.blur();
    input.value = "";
    input.placeholder = closedPlaceholder();
    panelClasses();
  };

  const sendRoomLine = async (): Promise<void> => {
    const text = input.value.trim();
    input.value = "";
    if (text === "") return;
    if (prototype()) {
      local.push({seq: local.length + 1, from: "me", name: ownDisplayName(store), text, nonce: 0});
      return;
    }
    try {
      await (bridge as Extract<typeof bridge, {native: true}>).api("/api/say", {text});
    } catch (e) {
      notice(failure(e));
      // The line left the input before the engine's answer: a refused one comes back unless the user typed on.
      if (input.value === "") input.value = text;
    }
  };

  const retryRoomLine = async (rowKey: string): Promise<void> => {
    if (prototype()) return;
    const nonce = retryNonce(rowKey, key(), readPending(chatState()?.pending));
    if (nonce === null) return;
    try {
      await (bridge as Extract<typeof bridge, {native: true}>).api("/api/say/retry", {nonce});
    } catch (e) {
      notice(failure(e));
    }
  };

  input.addEventListener("focus", () => {
    if (!open) openChatInput();
  });
  input.addEventListener("blur", () => {
    if (open) closeChatInput();
  });
  input.addEventListener("keydown", (event) => {
    if (composing(event)) return;
    if (event.key === "Enter") {
      event.preventDefault();
      if (input.value.trim() !== "") void sendRoomLine();
      else closeChatInput();
    } else if (event.key === "Escape") {
      event.preventDefault();
      closeChatInput();
    } else if (ARROWS.has(event.key) && input.value === "" && openPanelKind() === null) {
      closeChatInput();
      // The key walks: the window's walking guard passes over keys typed into an input.
      if (walkDirection(event.code) !== null) scenes().world.keyDown(event);
    }
  });

  // ---- the page's Enter ----------------------------------------------------------------
  const typedIntoField = (target: EventTarget | null): boolean => {
    const el = target as Element | null;
    return typeof el?.closest === "function" && el.closest("input, select, textarea, button, [contenteditable='true'], [contenteditable='']") !== null;
  };
  deps.area("keys").onCaptureKey("chat", "keydown", (event) => {
    if (open || event.key !== "Enter" || event.repeat || composing(event)) return;
    if (!inRoomScene() || typedIntoField(event.target)) return;
    if (scenes().world.notice !== null || decor.decorEditing()) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    openChatInput();
  });

  // ---- rows and the room list ---------------------------------------------------------------
  const rows = (): ListLine[] => {
    const k = key();
    const all = lines();
    if (store.live && viewsAsAudience(store)) note = liveNoteFor(note, k, all);
    const audience = store.live && viewsAsAudience(store) && note?.room === k ? note : null;
    return chatRows({
      key: k,
      live: store.live && !prototype(),
      lines: all,
      pending: prototype() ? [] : readPending(chatState()?.pending),
      you: you(),
      ownName: ownDisplayName(store),
      ownBadge: store.live ? badges.ownBadge() : null,
      badgeOf: (account) => badges.badgeOf(account),
      note: audience,
    });
  };

  const ensureView = (): ListView | null => {
    if (view !== null) return view;
    const host = doc.getElementById("sb-chat-lines");
    if (host === null) return null;
    view = createListView(host, {
      look: "lines",
      time: "tip",
      empty: TEXTS.empty,
      wall: () => clock.wall(),
      retry: (k) => void retryRoomLine(k),
      card: (account, name) => card.openUserCard(account, name),
      lamp: (badge, d) => badges.lamp(badge, d),
    });
    return view;
  };

  const drawRoomList = (): void => {
    const list = ensureView();
    if (list === null) return;
    // Only a new chat state, a new room or a change of the list's look needs new rows.
    const from = [chatState(), local.length, key(), min, viewsAsAudience(store), store.live];
    const stuck = min || list.atBottom(STICK_UNITS);
    if (drawnFrom !== null && from.every((v, i) => v === drawnFrom![i])) {
      if (stuck) list.scrollToBottom();
      return;
    }
    drawnFrom = from;
    const all = rows();
    list.render(min ? all.slice(-1) : all, {loaded: true, more: false, error: ""}, stuck);
  };

  // ---- tabs -------------------------------------------------------------------------------------
  const drawTabs = (): void => {
    const badge = tabBadge(lobby.unseenMentions(), tab, lobby.lobbyNews());
    sidebar()?.classList.toggle("chat-tab-lobby", tab === "lobby");
    for (const [id, which] of [["sb-tab-room", "room"], ["sb-tab-lobby", "lobby"]] as const) {
      const button = doc.getElementById(id);
      if (button === null) continue;
      button.classList.toggle("on", tab === which);
      const selected = tab === which ? "true" : "false";
      if (button.getAttribute("aria-selected") !== selected) button.setAttribute("aria-selected", selected);
    }
    const num = doc.getElementById("sb-tab-num");
    if (num !== null) {
      const text = badge?.kind === "mention" ? badgeCount(badge.n) : "";
      if (num.textContent !== text) num.textContent = text;
      if (num.hidden !== (text === "")) num.hidden = text === "";
    }
    const dot = doc.getElementById("sb-tab-dot");
    if (dot !== null && dot.hidden !== (badge?.kind !== "new")) dot.hidden = badge?.kind !== "new";
    const label = lobbyTabLabel(badge);
    const lobbyButton = doc.getElementById("sb-tab-lobby");
    if (lobbyButton !== null && lobbyButton.getAttribute("aria-label") !== label) lobbyButton.setAttribute("aria-label", label);
  };

  const scrollLobby = (list: HTMLElement, top: number): void => {
    list.scrollTop = top;
    placed = list.scrollTop;
  };

  const drawLobbyPane = (): void => {
    const pane = doc.getElementById("sb-lobby-pane");
    const lines = doc.getElementById("sb-chat-lines");
    if (pane === null) return;
    if (pane.hidden) pane.hidden = false;
    if (lines !== null && !lines.hidden) lines.hidden = true;
    if (pane.dataset.built !== "1") {
      pane.dataset.built = "1";
      lobby.buildLobbyTab(pane);
    }
    lobby.drawLobbyTab(min);
    if (min) return;
    const list = lobby.lobbyList();
    if (list === null) return;
    if (listened !== list) {
      listened = list;
      // The user's own scroll decides whether the list follows new lines.
      list.addEventListener("scroll", () => {
        if (placed !== null && list.scrollTop === placed) return;
        placed = null;
        lobbyStick = list.scrollHeight - list.scrollTop - list.clientHeight <= STICK_UNITS;
      });
    }
    if (enteredLobby) {
      enteredLobby = false;
      const anchor = lobby.earliestUnreadMention();
      lobbyStick = anchor === null;
      settle.enter(anchor);
    }
    const act = settle.frame(list.scrollHeight, lobbyStick);
    if (act === "anchor" && settle.anchor !== null) {
      const line = list.querySelector<HTMLElement>(`[data-key="${cssEscape(settle.anchor)}"]`);
      if (line !== null) scrollLobby(list, line.offsetTop - (list.clientHeight - line.offsetHeight) / 2);
    } else if (act === "bottom") {
      scrollLobby(list, list.scrollHeight);
    }
  };

  const showRoomPane = (): void => {
    const pane = doc.getElementById("sb-lobby-pane");
    const lines = doc.getElementById("sb-chat-lines");
    if (pane !== null && !pane.hidden) pane.hidden = true;
    if (lines !== null && lines.hidden) lines.hidden = false;
  };

  const switchChatTab = (next: ChatTab): void => {
    if (min) setChatMinimised(false);
    if (next === tab) return;
    tab = next;
    if (next === "lobby") {
      closeChatInput();
      enteredLobby = true;
      bridge.report("room_lobby_tab");
    } else {
      lobby.leaveLobbyInput();
      drawnFrom = null;
      showRoomPane();
    }
    drawTabs();
  };

  const resetChatTab = (): void => {
    if (tab === "room") return;
    tab = "room";
    lobby.leaveLobbyInput();
    drawnFrom = null;
    showRoomPane();
    drawTabs();
  };

  const setChatMinimised = (flag: boolean): void => {
    min = flag;
    storage.writeText(CHAT_MIN_KEY, flag ? "1" : "0");
    drawnFrom = null;
    if (flag) enteredLobby = tab === "lobby";
    else if (tab === "lobby") enteredLobby = true;
    panelClasses();
  };

  // ---- bubbles --------------------------------------------------------------------------------------
  // A bubble is the same picture frame after frame: its text is measured and
  // wrapped once, and picture and text are put together once on a canvas of
  // the screen's own dots, so a frame draws each bubble with one drawImage.
  const measured = new Memo<number>();
  const wrapped = new Memo<string[]>();
  const composed = new Memo<HTMLCanvasElement>();
  const compose = (geo: BubbleGeometry, g: number): HTMLCanvasElement => {
    const picture = pictures.get(geo.w, geo.h, geo.tail, geo.below);
    const canvas = makeCanvas(Math.ceil(picture.width * g), Math.ceil(picture.height * g), doc);
    const c = canvas.getContext("2d");
    if (c === null) return canvas;
    c.imageSmoothingEnabled = false;
    c.setTransform(g, 0, 0, g, 0, 0);
    c.drawImage(picture, 0, 0);
    const cx = geo.left + geo.w / 2 - geo.picX;
    geo.lines.forEach((line, i) => {
      const y = geo.top + 5 + Math.round(12 * geo.d) + i * geo.u - geo.picY;
      const options = {color: BUBBLE_TEXT, scale: geo.d, align: "center" as const};
      drawText(c, g, line, cx, y, options);
      // Twice, a dot apart, for weight.
      drawText(c, g, line, cx + 1 / g, y, options);
    });
    return canvas;
  };

  const drawBubbles = (ctx: Ctx, boxes: Box[], at: BubbleStage): void => {
    if (!inRoomScene()) return;
    const now = clock.now();
    const all = lines();
    const me = you();
    const k = key();
    const entering = k !== bubbles.room;
    bubbles.step({key: k, live: !prototype(), lines: all, you: me, now});
    if (entering || bubbles.bubbles.size === 0) return;
    const g = at.base;
    for (const s of at.speakers) {
      const speaker = s.own ? "me" : s.actor.id !== undefined ? String(s.actor.id) : s.actor.name;
      const bubble = bubbles.bubbleOf(speaker, now);
      if (bubble === null) continue;
      const geo = bubbleGeometry({
        text: bubble.text,
        g,
        x: s.x,
        headTop: s.headTop,
        feet: s.feet,
        labelled: s.labelled,
        width: at.width,
        measure: (t, scale) => measured.get(`${scale}|${t}`, () => textWidth(t, scale)),
        wrap: (t, width, scale) => wrapped.get(`${width}|${scale}|${t}`, () => wrapText(t, width, scale)),
        shorten: (t, width, scale) => shorten(t, width, scale),
      });
      const canvas = composed.get(`${g}|${geo.w}|${geo.h}|${geo.tail}|${geo.below}|${bubble.text}`, () => compose(geo, g));
      ctx.drawImage(canvas, geo.picX, geo.picY, canvas.width / g, canvas.height / g);
      boxes.push({x: geo.left, y: geo.top, w: geo.w, h: geo.h});
    }
  };

  return {
    refreshChatInput() {
      if (open && !inRoomScene()) closeChatInput();
      const side = panel();
      if (side !== null && input.parentElement !== side) side.append(input);
      const hidden = isHiddenRoom(store);
      if (input.disabled !== hidden) input.disabled = hidden;
      const wanted = open ? TEXTS.open : closedPlaceholder();
      if (input.placeholder !== wanted) input.placeholder = wanted;
    },
    drawRoomChat() {
      drawTabs();
      if (tab === "lobby") drawLobbyPane();
      else drawRoomList();
      panelClasses();
    },
    toggleChatMin: () => setChatMinimised(!min),
    setChatMinimised,
    openChatInput,
    closeChatInput,
    chatOpen: () => open,
    sendRoomLine,
    retryRoomLine,
    chatRows: rows,
    switchChatTab,
    resetChatTab,
    chatTab: () => tab,
    chatSelection: () => {
      const selection = win.getSelection?.() ?? null;
      const lines = doc.getElementById("sb-chat-lines");
      return selection !== null && !selection.isCollapsed && lines !== null && selection.anchorNode !== null && lines.contains(selection.anchorNode);
    },
    drawBubbles,
  };
}

/** Values kept by key, forgotten all at once past the bubbles' cache size (speakers and texts come and go). */
class Memo<T> {
  private readonly kept = new Map<string, T>();

  get(key: string, make: () => T): T {
    let hit = this.kept.get(key);
    if (hit === undefined) {
      if (this.kept.size >= CACHE_MAX) this.kept.clear();
      hit = make();
      this.kept.set(key, hit);
    }
    return hit;
  }
}

function cssEscape(value: string): string {
  return value.replace(/["\\]/g, "\\$&");
}
