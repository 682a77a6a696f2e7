// The hall page: built once over the lobby's canvas, refreshed by the frame
// loop while it shows. It draws the member's identity and audio line, the
// room list as paged cards (redrawn only when its signature changes), the
// announcement bar and the community links; its one click handler and its
// keys lead to the dialogs, the panels and the rooms.
import {placeholder, type Deps, type Hall} from "../areas";
import type {EngineState} from "../bridge/bridge";
import {hideBanner, showBanner} from "../core/banner";
import {ownDisplayName, isGmAccount} from "../core/derived";
import {createH, type H} from "../core/dom";
import {openLink} from "../core/link";
import {record} from "../core/snapshot";
import {FIGURE_H, FIGURE_W} from "../doll/templates";
import {catalogue} from "../gfx/catalogue";
import {scenePreview} from "../gfx/objects";
import {decodeScene} from "../gfx/placement";
import {pagePacks} from "../packs/page_packs";
import {openPanel, openPanelKind, panelIsExternal} from "../panels/panels";
import {composing} from "../world/keys";
import {announcementsValue, Marquee, readAnnouncements, SAMPLE_LINE, type Announcement} from "./announce";
import {communityGlyph, configuredCommunities} from "./community";
import type {EntryFrom, HallRoom} from "./hall_state";
import {cardText, HallRooms, TEXTS, type PageView, type RoomCardText} from "./rooms";

export const JOIN_BANNER_MS = 800;
export const OWN_ROOM_BANNER = "回到我的房間…";
export const EMPTY_TEXT = "目前沒有可顯示的房間。可以開房，或輸入邀請碼加入團員。";
const FOH_TOAST = "的房主請你當音控，點那間房進去";
const FOOT_ROW = FIGURE_H - 1;
const PREVIEWS_KEPT = 48;

/** A toast as the toasts' area shows it. */
export interface HallToast {
  people: Array<{name: string; online: boolean}>;
  title: string;
  onClick: () => void;
}

// The later areas the hall reaches, each a named stand-in until its work lands.
export interface HallLater {
  peoplePanel: {toggle(): void; reset(): void; isOpen(): boolean; close(): void};
  directMessages: {reset(): void};
  lobbyChat: {build(host: HTMLElement): void; refresh(): void; reset(): void};
  mailbox: {render(visible: boolean, blocked: boolean): void; markTab(tab: HTMLElement): void; toggle(): void; isOpen(): boolean; close(): void};
  gmPanels: {
    render(visible: boolean): void;
    markTabs(gift: HTMLElement, announce: HTMLElement): void;
    toggleGiftCampaigns(): void;
    toggleAnnouncements(): void;
    giftOpen(): boolean;
    /** The gift-campaign panel's own Escape step. */
    gmPanelEscape(): void;
    announceOpen(): boolean;
    /** A form that is not saving goes back to the list, else the panel closes. */
    announceEscape(): void;
  };
  musicStand: {toggleChartStand(): void; isOpen(): boolean; chartShown(): boolean; close(): void};
  help: {openHelp(source: "tip" | "hall"): void; isOpen(): boolean};
  toasts: {showToast(toast: HallToast): void};
  decor: {editing(): boolean};
}

function laterAreas(deps: Deps): HallLater {
  return {
    peoplePanel: placeholder<HallLater["peoplePanel"]>("peoplePanel", {toggle: () => undefined, reset: () => undefined, isOpen: () => false, close: () => undefined}, deps),
    directMessages: placeholder<HallLater["directMessages"]>("directMessages", {reset: () => undefined}, deps),
    lobbyChat: {
      build: (host) => deps.area("lobbyChat").buildHallLobbyChat(host),
      refresh: () => deps.area("lobbyChat").refreshHallLobbyChat(),
      reset: () => deps.area("lobbyChat").resetLobbyChat(),
    },
    mailbox: placeholder<HallLater["mailbox"]>("mailbox", {render: () => undefined, markTab: () => undefined, toggle: () => undefined, isOpen: () => false, close: () => undefined}, deps),
    gmPanels: placeholder<HallLater["gmPanels"]>("gmPanels", {
      render: () => undefined,
      markTabs: () => undefined,
      toggleGiftCampaigns: () => undefined,
      toggleAnnouncements: () => undefined,
      giftOpen: () => false,
      gmPanelEscape: () => undefined,
      announceOpen: () => false,
      announceEscape: () => undefined,
    }, deps),
    musicStand: placeholder<HallLater["musicStand"]>("musicStand", {toggleChartStand: () => undefined, isOpen: () => false, chartShown: () => false, close: () => undefined}, deps),
    help: placeholder<HallLater["help"]>("help", {openHelp: () => undefined, isOpen: () => false}, deps),
    toasts: placeholder<HallLater["toasts"]>("toasts", {showToast: () => undefined}, deps),
    decor: placeholder<HallLater["decor"]>("decor", {editing: () => false}, deps),
  };
}

export interface HallOptions {
  /** Stand-ins for later areas (tests); the rest are the named placeholders. */
  later?: Partial<HallLater>;
  /** Paints a card's preview from the room's scene (the theme's room with its layout). */
  paintPreview?: (canvas: HTMLCanvasElement, scene: unknown) => void;
}

/** The hall page and what its tests look at. */
export interface HallPage extends Hall {
  readonly rooms: HallRooms;
  readonly marquee: Marquee;
  buildHall(): void;
  goToPage(page: number): void;
}

function paintScene(canvas: HTMLCanvasElement, scene: unknown): void {
  const rows = catalogue();
  const look = decodeScene(scene, rows);
  scenePreview(canvas, {theme: look.theme, layout: look.layout, lit: look.lit, wallLit: look.wallLit}, rows);
}

const WORLD_CODES = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "KeyW", "KeyA", "KeyS", "KeyD", "Space", "KeyB"]);
const WORLD_KEYS = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "w", "a", "s", "d", " ", "b", "Spacebar"]);

function worldKey(event: KeyboardEvent): boolean {
  return WORLD_CODES.has(event.code) || WORLD_KEYS.has(event.key.length === 1 ? event.key.toLowerCase() : event.key);
}

function typingTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (el === null || typeof el.tagName !== "string") return false;
  return el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable === true;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

interface DrawnCell {
  el: HTMLElement;
  id: number;
  scene: string;
  preview: HTMLCanvasElement;
}

function sceneKey(scene: unknown): string {
  try {
    return JSON.stringify(scene) ?? "";
  } catch {
    return "";
  }
}

interface Elements {
  root: HTMLElement;
  links: HTMLElement;
  logout: HTMLElement;
  giftTab: HTMLElement;
  announceTab: HTMLElement;
  inboxTab: HTMLElement;
  bar: HTMLElement;
  figure: HTMLElement;
  avatar: HTMLCanvasElement;
  name: HTMLElement;
  inst: HTMLElement;
  open: HTMLElement;
  device: HTMLElement;
  latency: HTMLElement;
  meter: HTMLElement;
  pagination: HTMLElement;
  message: HTMLElement;
  messageText: HTMLElement;
  scroll: HTMLElement;
  empty: HTMLElement;
  list: HTMLElement;
  chat: HTMLElement;
}

export function createHall(deps: Deps, options: HallOptions = {}): HallPage {
  const {win, clock, store, bridge} = deps;
  const doc = win.document;
  const h: H = createH(doc);
  const later: HallLater = {...laterAreas(deps), ...options.later};
  const paintPreview = options.paintPreview ?? paintScene;
  const dialogs = () => deps.area("hallDialogs");
  const presence = () => deps.area("hallPresence");
  const entry = () => deps.area("roomEntry");
  const rooms = new HallRooms();
  const marquee = new Marquee();
  let els: Elements | null = null;
  let lastVisible: boolean | null = null;
  let lastPagination = "";
  let openAction = "";
  let identitySig: string | null = null;
  let sizes = "";
  let inert = false;
  let announceSource: unknown = undefined;
  let announceItems: Announcement[] = [];
  let barReady = false;
  let barText: HTMLElement | null = null;
  let barView: HTMLElement | null = null;
  let barOffset: number | null = null;
  // The cells drawn last, by their card's key: a redraw keeps the cards that did not change.
  let cells = new Map<string, DrawnCell>();
  // Painted previews by scene: a card drawn again copies its room's picture.
  const previews = new Map<string, HTMLCanvasElement>();

  const panelOpen = (): boolean => openPanelKind() !== null;
  const panelOnHall = (): boolean => panelOpen() && !panelIsExternal();
  const leaveFocus = (): void => (doc.activeElement as HTMLElement | null)?.blur?.();
  const gm = (): boolean => isGmAccount(store);

  function hallVisible(): boolean {
    return dialogs().state.on && !later.decor.editing();
  }

  // ---- building -------------------------------------------------------------

  function action(name: string, icon: Parameters<ReturnType<typeof presence>["hallIcon"]>[0], label: string, extra: Record<string, unknown> = {}): HTMLElement {
    return h("button", {type: "button", class: "hl-button hall-action", "data-hall": name, ...extra}, presence().hallIcon(icon), h("span", {class: "hall-label"}, label));
  }

  function tab(name: string, label: string, extra: Record<string, unknown> = {}, ...more: HTMLElement[]): HTMLElement {
    return h("button", {type: "button", class: "hl-button hall-tab", "data-hall": name, ...extra}, label, ...more);
  }

  function buildHall(): void {
    const state = dialogs().state;
    if (state.built) return;
    state.built = true;
    const giftTab = tab("gm-inbox", "寄禮物", {hidden: true});
    const announceTab = tab("gm-announce", "公告", {hidden: true});
    const inboxTab = tab("inbox", "信箱", {}, h("span", {class: "hall-tab-dot", hidden: true}));
    const links = h("div", {class: "hall-links", role: "group", "aria-label": "官方社群", hidden: true});
    const logout = h("button", {type: "button", class: "hl-button hall-logout", "data-hall": "logout", hidden: true}, "登出 Google 帳號");
    const top = h(
      "div",
      {class: "hall-top"},
      h("span", {class: "hall-logo"}, "Tova Lune"),
      h(
        "nav",
        {class: "hall-tabs"},
        tab("tab-hall", "大廳", {class: "hl-button hall-tab on", "aria-current": "page"}),
        tab("wardrobe", "衣櫃"),
        tab("setup", "錄音介面設定"),
        announceTab,
        giftTab,
        inboxTab,
        tab("realbook", "譜架"),
        tab("help", "說明"),
      ),
      h("span", {class: "hall-fill"}),
      links,
      logout,
    );
    const bar = h("div", {class: "announce-bar", "data-place": "lobby", hidden: true});
    const avatar = h("canvas", {class: "hall-avatar", width: 28, height: 38}) as HTMLCanvasElement;
    const figure = h("div", {class: "hall-figure"}, avatar);
    const name = h("div", {class: "hall-name"});
    const inst = h("div", {class: "hall-inst"}, h("canvas", {class: "hall-inst-icon", width: 12, height: 12}), h("span", {class: "hall-instrument-name"}));
    const open = action("open", "plus", "開房", {class: "hl-button hall-action hall-green hall-open"});
    openAction = "plus 開房";
    const toolbar = h(
      "div",
      {class: "hall-toolbar hl-toolbar"},
      h("div", {class: "hall-identity"}, figure, h("div", {class: "hall-who"}, name, inst)),
      h(
        "div",
        {class: "hall-tools"},
        action("wardrobe", "shirt", "衣櫃"),
        h("div", {class: "hall-picker-wrap"}, action("instrument", "guitar", "換樂器", {"aria-haspopup": "menu"}), h("div", {class: "hall-picker", role: "menu", "aria-label": "換樂器", hidden: true})),
        action("decorate", "sofa", "布置我的空間"),
      ),
      h("span", {class: "hall-sep"}),
      h("div", {class: "hall-entry"}, open, action("join", "invite-code", "輸入邀請碼"), action("users-toggle", "users", "找 Jam 咖", {"aria-label": "找 Jam 咖"})),
    );
    const device = h("span", {class: "hall-device"});
    const latency = h("span", {class: "hall-latency"});
    const meter = h("div", {class: "hall-meter", role: "meter", "aria-label": "輸入音量", "aria-valuemin": 0, "aria-valuemax": 24}, presence().meterCells());
    const pagination = h("nav", {class: "hall-pagination", "aria-label": "房間分頁"});
    const messageText = h("span", {class: "hall-message-text"});
    const message = h("div", {class: "hall-message", role: "status", hidden: true}, messageText, h("button", {type: "button", class: "hall-message-x", "data-hall": "dismiss", title: "關掉", "aria-label": "關掉"}, "×"));
    const empty = h("div", {class: "hall-empty"}, EMPTY_TEXT);
    const list = h("div", {class: "hall-list", hidden: true});
    const scroll = h("div", {class: "hall-scroll sq-scroll"}, empty, list);
    const chat = h("div", {class: "hall-chat"});
    const rooms = h(
      "section",
      {class: "hall-rooms"},
      h(
        "div",
        {class: "hall-rooms-head"},
        h("h2", {class: "hall-heading"}, h("span", {class: "hall-note", "aria-hidden": "true"}, "♫"), "練團街"),
        h("div", {class: "hall-audio"}, device, latency, meter),
        pagination,
      ),
      message,
      scroll,
    );
    const footer = h("div", {class: "hall-version"}, h("span", {class: "app-version"}), h("button", {type: "button", class: "hl-button app-update-check"}, "檢查更新"));
    const root = h("div", {id: "hall"}, top, bar, toolbar, h("div", {class: "hall-body"}, rooms, chat), footer);
    doc.body.appendChild(root);
    state.el = root;
    els = {root, links, logout, giftTab, announceTab, inboxTab, bar, figure, avatar, name, inst, open, device, latency, meter, pagination, message, messageText, scroll, empty, list, chat};
    root.addEventListener("click", onClick);
    deps.version.fill(root);
    later.lobbyChat.build(chat);
    void deps.appInfo.links().then((configured) => fillLinks(configured), () => undefined);
  }

  function fillLinks(configured: Parameters<typeof configuredCommunities>[0]): void {
    if (els === null) return;
    const shown = configuredCommunities(configured);
    els.links.replaceChildren(
      ...shown.map((c) => {
        const a = h("a", {class: "hall-link", href: c.href, target: "_blank", rel: "noopener", "data-site": c.id, "data-from": "top", title: `${c.name} 社群`, "aria-label": `${c.name} 社群`});
        a.appendChild(communityGlyph(doc, c));
        return a;
      }),
    );
    els.links.hidden = shown.length === 0;
  }

  // ---- clicks ---------------------------------------------------------------

  function onClick(event: Event): void {
    const target = event.target as Element | null;
    if (target === null || typeof target.closest !== "function") return;
    const link = target.closest<HTMLAnchorElement>("a.hall-link");
    if (link !== null) {
      event.preventDefault();
      bridge.report("social_click", {site: link.dataset.site ?? "", from: link.dataset.from ?? ""});
      openLink(link.href, win);
      return;
    }
    const el = target.closest<HTMLElement>("[data-hall]");
    if (el === null || (el as HTMLButtonElement).disabled === true) return;
    const kind = el.dataset.hall!;
    const id = Number(el.dataset.id);
    switch (kind) {
      case "room": {
        const room = rooms.find(id);
        if (room === null) return;
        leaveFocus();
        enterRoomFromCard(room, room.mine === true ? "mine" : "list");
        return;
      }
      case "mine-close":
      case "gm-close":
        leaveFocus();
        dialogs().openCloseRoomDialog(id, kind === "gm-close");
        return;
      case "page":
        goToPage(Number(el.dataset.page));
        return;
      case "users-toggle":
        later.peoplePanel.toggle();
        return;
      case "instrument":
        presence().toggleInstrumentPicker();
        return;
      case "instrument-pick":
        // The picker's own items: the picker takes them.
        return;
    }
    leaveFocus();
    switch (kind) {
      case "wardrobe":
      case "setup":
        openPanel(kind);
        if (kind === "wardrobe") presence().markTipSeen("wardrobe-tip");
        return;
      case "decorate":
        presence().startDecorating();
        return;
      case "dismiss":
        deps.area("scenes").dismissNotice();
        return;
      case "help":
        later.help.openHelp(presence().tipShowing("help-tip") ? "tip" : "hall");
        return;
      case "inbox":
        later.mailbox.toggle();
        return;
      case "gm-inbox":
        later.gmPanels.toggleGiftCampaigns();
        return;
      case "gm-announce":
        later.gmPanels.toggleAnnouncements();
        return;
      case "realbook":
        later.musicStand.toggleChartStand();
        return;
      case "open": {
        const own = rooms.ownRoom();
        if (own !== null) enterRoomFromCard(own, "mine");
        else dialogs().openHallDialog("open");
        return;
      }
      case "join":
      case "logout":
        dialogs().openHallDialog(kind);
        return;
    }
  }

  // ---- keys -----------------------------------------------------------------

  // The first open panel's Escape step, in the order they cover each other.
  function escapeStep(event: KeyboardEvent): (() => void) | null {
    const ime = composing(event);
    const g = later.gmPanels;
    if (!ime && g.giftOpen()) return () => g.gmPanelEscape();
    if (!ime && g.announceOpen()) return () => g.announceEscape();
    if (later.mailbox.isOpen()) return () => later.mailbox.close();
    if (later.peoplePanel.isOpen()) return () => later.peoplePanel.close();
    if (later.musicStand.isOpen() && later.musicStand.chartShown()) return () => later.musicStand.close();
    return null;
  }

  function onKey(event: KeyboardEvent): void {
    if (!hallVisible() || panelOpen()) return;
    const d = dialogs();
    const dialogOpen = d.state.dialog !== null;
    if (!dialogOpen && presence().instrumentPickerKey(event)) {
      event.stopImmediatePropagation();
      return;
    }
    if (!dialogOpen && event.key === "Escape") {
      const step = escapeStep(event);
      if (step !== null) {
        event.preventDefault();
        event.stopImmediatePropagation();
        step();
        return;
      }
    }
    if (dialogOpen && d.hallDialogKey(event)) {
      event.stopImmediatePropagation();
      return;
    }
    // Nothing walks, interacts or toggles the decor behind the hall.
    if (!typingTarget(event.target) && worldKey(event)) event.stopImmediatePropagation();
  }

  deps.area("keys").onCaptureKey("hall", "keydown", onKey);

  // ---- the room list ---------------------------------------------------------

  function resetAccount(): void {
    dialogs().state.sig = "";
    lastPagination = "";
    later.peoplePanel.reset();
    later.directMessages.reset();
    later.lobbyChat.reset();
  }

  function refreshRooms(): void {
    if (rooms.refresh(store.state)) resetAccount();
  }

  function checkFrontOfHouse(notify: boolean): void {
    const picked = rooms.newFrontOfHouse();
    if (!notify) return;
    const ctx = {gm: gm(), now: clock.wall()};
    for (const room of picked) {
      const title = cardText(room, ctx).title;
      later.toasts.showToast({
        people: [{name: typeof room.owner_name === "string" ? room.owner_name : "", online: true}],
        title: `${title}${FOH_TOAST}`,
        onClick: () => enterRoomFromCard(room, "list"),
      });
    }
  }

  function icon(name: Parameters<ReturnType<typeof presence>["hallIcon"]>[0]): Element {
    return presence().hallIcon(name);
  }

  function previewOf(scene: unknown, key: string): HTMLCanvasElement {
    const preview = h("canvas", {class: "hall-card-preview", width: 256, height: 160}) as HTMLCanvasElement;
    const kept = previews.get(key);
    const ctx = kept !== undefined ? preview.getContext("2d") : null;
    if (kept !== undefined && ctx !== null) {
      ctx.drawImage(kept, 0, 0);
      return preview;
    }
    try {
      paintPreview(preview, scene);
    } catch (e) {
      bridge.logError("房間預覽", e);
      return preview;
    }
    if (previews.size >= PREVIEWS_KEPT) previews.delete(previews.keys().next().value!);
    previews.set(key, preview);
    return preview;
  }

  function card(room: HallRoom, text: RoomCardText, isGm: boolean, scene: string, reuse: HTMLCanvasElement | null): DrawnCell {
    const mine = room.mine === true;
    const hasCode = typeof room.code === "string" && room.code !== "";
    const preview = reuse ?? previewOf(room.scene, scene);
    const info = h(
      "span",
      {class: "hall-card-info"},
      h("span", {class: "hall-card-cap"}, icon("users"), text.capacity),
      text.listeners !== "" ? h("span", {class: "hall-card-listeners"}, text.listeners) : null,
      text.region !== "" ? h("span", {class: "hall-card-region"}, icon("pin"), text.region) : null,
      text.private ? h("span", {class: "hall-card-private"}, icon("lock"), TEXTS.private) : null,
      h("span", {class: "hall-card-time"}, icon("clock"), text.time),
    );
    const badge = mine
      ? h("span", {class: "hall-card-badge"}, TEXTS.badgeOwn)
      : text.foh
        ? h("span", {class: "hall-card-badge hall-card-foh"}, TEXTS.badgeFoh)
        : null;
    const button = h(
      "button",
      {type: "button", class: mine ? "hall-card mine" : "hall-card", "data-hall": "room", "data-id": room.id},
      badge,
      preview,
      h("span", {class: "hall-card-title", title: text.title}, text.title),
      h("span", {class: "hall-card-owner"}, text.owner),
      info,
      h("span", {class: "hall-card-action"}, icon(hasCode ? "enter-room" : "lock"), text.action),
    );
    if (!mine && !isGm) return {el: button, id: room.id, scene, preview};
    const close = h(
      "button",
      {
        type: "button",
        class: "hl-button hall-close-room",
        "data-hall": mine ? "mine-close" : "gm-close",
        "data-id": room.id,
        hidden: !hasCode,
        ...(mine ? {} : {title: "關掉這間房(GM)", "aria-label": `關掉這間房(GM):${text.title}`}),
      },
      "關房",
    );
    return {el: h("div", {class: "hall-cell"}, button, close), id: room.id, scene, preview};
  }

  function drawPagination(view: PageView): void {
    if (els === null || view.pagination === lastPagination) return;
    lastPagination = view.pagination;
    const {page, pages, total} = view;
    const go = (label: string, to: number, extra: Record<string, unknown> = {}): HTMLElement =>
      h("button", {type: "button", class: "hl-button hall-page", "data-hall": "page", "data-page": to, ...extra}, label);
    const numbers: HTMLElement[] = [];
    for (let i = 0; i < pages; i++) numbers.push(go(String(i + 1), i, i === page ? {class: "hl-button hall-page selected", "aria-current": "page"} : {}));
    els.pagination.replaceChildren(
      h("span", {class: "hall-total"}, `共 ${total} 間`),
      go("上一頁", page - 1, {disabled: page === 0}),
      ...numbers,
      go("下一頁", page + 1, {disabled: page === pages - 1}),
    );
  }

  function drawRooms(): void {
    if (els === null) return;
    const isGm = gm();
    const view = rooms.view({gm: isGm, now: clock.wall()});
    const state = dialogs().state;
    if (view.sig === state.sig) return;
    state.sig = view.sig;
    drawPagination(view);
    const any = view.rooms.length > 0;
    els.empty.hidden = any;
    els.list.hidden = !any;
    const next = new Map<string, DrawnCell>();
    // A card drawn again for the same scene takes over its old picture.
    const before = new Map<number, DrawnCell>();
    for (const drawn of cells.values()) before.set(drawn.id, drawn);
    const shown = view.rooms.map((room, i) => {
      const key = view.keys[i]!;
      let drawn = next.has(key) ? undefined : cells.get(key);
      if (drawn === undefined) {
        const scene = sceneKey(room.scene);
        const old = before.get(room.id);
        const reuse = old !== undefined && old.scene === scene && !cells.has(key) && !Array.from(next.values()).some((d) => d.preview === old.preview) ? old.preview : null;
        if (old !== undefined && reuse !== null) before.delete(room.id);
        drawn = card(room, view.texts[i]!, isGm, scene, reuse);
      }
      next.set(key, drawn);
      return drawn.el;
    });
    cells = next;
    // Only the cells that changed are swapped, in this one task: the list
    // keeps its scroll position and the page lays out only what moved.
    const current = Array.from(els.list.children);
    const swaps = current.length === shown.length ? shown.flatMap((cell, i) => (cell === current[i] ? [] : [i])) : null;
    if (swaps !== null && swaps.every((i) => !current.includes(shown[i]!))) {
      for (const i of swaps) els.list.replaceChild(shown[i]!, current[i]!);
    } else {
      els.list.replaceChildren(...shown);
    }
  }

  function goToPage(page: number): void {
    if (!rooms.goTo(page) || els === null) return;
    const inPagination = els.pagination.contains(doc.activeElement);
    els.scroll.scrollTop = 0;
    drawRooms();
    if (inPagination) els.pagination.querySelector<HTMLElement>('[aria-current="page"]')?.focus();
  }

  // ---- identity, sizes, the open button ------------------------------------

  function drawOpenButton(): void {
    if (els === null) return;
    const own = rooms.ownRoom();
    const back = own !== null && typeof own.code === "string" && own.code !== "";
    const [iconName, label] = back ? (["enter-room", "回到我的房間"] as const) : (["plus", "開房"] as const);
    const key = `${iconName} ${label}`;
    if (key === openAction) return;
    openAction = key;
    els.open.replaceChildren(icon(iconName), h("span", {class: "hall-label"}, label));
  }

  function drawSizes(): void {
    const big = (win.devicePixelRatio || 1) >= 2;
    const key = big ? "2" : "1";
    if (key === sizes) return;
    sizes = key;
    const style = doc.documentElement.style;
    style.setProperty("--hall-s", "12px");
    style.setProperty("--hall-m", big ? "18px" : "24px");
    style.setProperty("--hall-l", "24px");
    style.setProperty("--hall-xl", "36px");
  }

  function drawAvatar(): void {
    if (els === null) return;
    const look = deps.area("look").currentLook();
    const dolls = deps.area("dolls");
    const sprite = dolls.figureSprite(look, "down", "stand", 0);
    const canvas = els.avatar;
    if (canvas.width !== sprite.width) canvas.width = sprite.width;
    if (canvas.height !== sprite.height) canvas.height = sprite.height;
    const ctx = canvas.getContext("2d");
    if (ctx !== null) {
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(sprite, 0, 0);
    }
    const extra = (sprite as {extraTop?: number}).extraTop ?? 0;
    const s = (sprite.height - extra) / FIGURE_H || 1;
    const body = dolls.figureHeight(look) || 1;
    const wide = sprite.width / s;
    els.figure.style.setProperty("--figure-top", String((extra / s + FOOT_ROW - body) / body));
    els.figure.style.setProperty("--figure-side", String((6 + (wide - FIGURE_W) / 2) / body));
  }

  function drawIdentity(state: EngineState | null): void {
    if (els === null) return;
    const p = presence();
    if (state !== null) p.updateMeter(els.meter, p.inputLevel(state));
    const look = deps.area("look").currentLook();
    const notice = deps.area("hallNotice").current() ?? "";
    const covered = panelOnHall();
    const audio = record(state?.audio);
    const sig = JSON.stringify([
      ownDisplayName(store),
      state?.look ?? null,
      state?.character ?? null,
      look.character ? pagePacks(doc).packSignature(look.character) : "",
      look.instrument ?? "",
      state?.device ?? null,
      audio?.backend ?? null,
      state?.input ?? null,
      state?.no_input ?? null,
      state?.mic_pending ?? null,
      state?.device_latency_ms ?? null,
      notice,
      covered,
    ]);
    if (sig === identitySig) return;
    identitySig = sig;
    const name = ownDisplayName(store);
    if (els.name.textContent !== name) els.name.textContent = name;
    p.showHallInstrument(els.inst, look.instrument ?? "");
    try {
      drawAvatar();
    } catch (e) {
      bridge.logError("大廳人物", e);
    }
    if (state !== null) {
      els.device.textContent = p.deviceLine(state);
      els.latency.textContent = p.latencyText(state);
    }
    els.messageText.textContent = notice;
    els.message.hidden = notice === "" || covered;
  }

  // ---- the announcement bar -------------------------------------------------

  function measureBar(): void {
    if (barView !== null) {
      const w = barView.clientWidth;
      marquee.boxWidth = w > 0 ? w : null;
    }
    if (barText !== null && marquee.item !== null) {
      const w = barText.scrollWidth;
      marquee.textWidth = w > 0 ? w : null;
    }
  }

  function announceFrame(visible: boolean): void {
    const source = bridge.native ? announcementsValue(store.state) : SAMPLE_LINE;
    if (source !== announceSource) {
      announceSource = source;
      announceItems = bridge.native ? readAnnouncements(source) : [{id: "sample", text: SAMPLE_LINE}];
    }
    const bar = els?.bar;
    if (bar === undefined || !visible || announceItems.length === 0) {
      if (bar !== undefined && !bar.hidden) bar.hidden = true;
      marquee.hide();
      return;
    }
    if (!barReady) {
      barReady = true;
      barText = h("span", {class: "announce-text"});
      barView = h("div", {class: "announce-view"}, barText);
      bar.replaceChildren(h("span", {class: "announce-tag"}, "公告"), barView);
      bar.setAttribute("role", "marquee");
      const Observer = (win as Window & {ResizeObserver?: typeof ResizeObserver}).ResizeObserver;
      if (Observer) new Observer(() => measureBar()).observe(barView);
      const fonts = (doc as Document & {fonts?: FontFaceSet}).fonts;
      fonts?.addEventListener?.("loadingdone", () => measureBar());
      void fonts?.ready?.then(() => measureBar());
    }
    if (bar.hidden) bar.hidden = false;
    const frame = marquee.frame(announceItems, clock.now());
    if (frame === null) return;
    if (frame.entered) {
      barText!.textContent = frame.item.text;
      measureBar();
    }
    if (frame.offset !== barOffset) {
      barOffset = frame.offset;
      barText!.style.transform = `translateX(${frame.offset}px)`;
    }
  }

  // ---- the frame ------------------------------------------------------------

  function hallFrame(): void {
    const visible = hallVisible();
    const body = doc.body;
    body.classList.toggle("hall", visible);
    if (visible !== lastVisible) {
      lastVisible = visible;
      deps.area("scenes").fitCanvas();
    }
    const p = presence();
    body.classList.toggle("hall-device", p.hallShowsDeviceClass());
    later.gmPanels.render(visible);
    if (!visible) {
      later.mailbox.render(false, false);
      // The list is read while hidden too: a pick made meanwhile is then
      // already known, and stays silent when the hall shows again.
      refreshRooms();
      checkFrontOfHouse(false);
      p.renderHallTips();
      announceFrame(false);
      return;
    }
    buildHall();
    const d = dialogs();
    d.checkCommunity();
    p.renderHallTips();
    const panel = panelOpen();
    later.mailbox.render(true, panel || d.state.dialog !== null || later.musicStand.isOpen() || later.help.isOpen());
    if (panel !== inert) {
      inert = panel;
      els!.root.toggleAttribute("inert", panel);
    }
    refreshRooms();
    later.mailbox.markTab(els!.inboxTab);
    later.gmPanels.markTabs(els!.giftTab, els!.announceTab);
    checkFrontOfHouse(true);
    drawRooms();
    later.lobbyChat.refresh();
    drawOpenButton();
    const production = store.state?.mode === "production";
    if (els!.logout.hidden === production) els!.logout.hidden = !production;
    drawSizes();
    drawIdentity(store.state);
    announceFrame(true);
  }

  // ---- into a room ----------------------------------------------------------

  async function joinWithBanner(body: Record<string, unknown>, bannerText: string, onSuccess?: () => void, onError?: (error: Error) => void): Promise<void> {
    const form = dialogs().form;
    if (form.busy) return;
    form.busy = true;
    showBanner(doc, bannerText);
    const started = clock.now();
    try {
      await store.pageRequest("/api/join", body);
      onSuccess?.();
    } catch (e) {
      const error = e instanceof Error ? e : new Error(errorText(e));
      if (onError) onError(error);
      else deps.area("hallNotice").show(error.message);
    } finally {
      clock.setTimeout(
        () => {
          form.busy = false;
          hideBanner(doc);
        },
        Math.max(0, JOIN_BANNER_MS - (clock.now() - started)),
      );
    }
  }

  function joinByCode(code: string, bannerText: string, from: EntryFrom, asGm = false): Promise<void> {
    return joinWithBanner(asGm ? {code, gm: true} : {code}, bannerText, () => entry().enterRoom({create: false, from}));
  }

  function enterOwnRoom(code: string, from: EntryFrom): void {
    if (dialogs().form.busy) return;
    const scene = deps.area("prepScene");
    scene.unlockOpeningSound();
    const own = rooms.ownRoom();
    if (own !== null && own.state === "starting") {
      const look = decodeScene(own.scene, catalogue());
      scene.setPrepScene({theme: look.theme, layout: look.layout, public: own.public === true, name: typeof own.name === "string" && own.name !== "" ? own.name : TEXTS.ownTitle});
    }
    void joinByCode(code, OWN_ROOM_BANNER, from);
  }

  function enterRoomFromCard(room: HallRoom, from: EntryFrom): void {
    if (room.mine === true && typeof room.code === "string" && room.code !== "") enterOwnRoom(room.code, from);
    else deps.area("entryDialogs").openEntryDialog(room, from);
  }

  function forgetClosedRoom(id: number): void {
    rooms.forget(id);
  }

  return {
    rooms,
    marquee,
    buildHall,
    goToPage,
    hallFrame,
    hallVisible,
    enterRoomFromCard,
    enterOwnRoom,
    joinByCode,
    joinWithBanner,
    forgetClosedRoom,
  };
}
