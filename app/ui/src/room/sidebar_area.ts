import {placeholder, type Deps, type Header, type RoomSidebar} from "../areas";
import type {Band, BandRow, MixerMember, RatedMember} from "../audio-ui/mixer_types";
import {createH} from "../core/dom";
import {noInput, ownDisplayName, viewSeat} from "../core/derived";
import {finite, memberId, members, record, roomState, text} from "../core/snapshot";
import {regionName} from "../hall/rooms";
import {openPanel, openPanelKind} from "../panels/panels";
import {echoNoticeText} from "../audio-ui/hints";
import type {ViewContext} from "./view_types";
import type {LiveControls as LiveArea} from "./live_area";
import {
  ConnectionWatch,
  RoomClock,
  SAMPLE_CODE,
  TEXTS,
  alertParts,
  deviceStep,
  firstSizeStep,
  headerCounts,
  headerFontStart,
  headerParts,
  hudSignature,
  inviteHidden,
  roomInfoOf,
  roomTitle,
  sampleBand,
  sidebarFontVars,
  type HudInput,
  type HudPart,
  type RoomInfo,
  type TitleInput,
} from "./sidebar_model";
import {buildSidebar, setClass, setHidden, setText, type SidebarElements, type TableKey} from "./sidebar_view";

// The room sidebar as the page runs it: built once, refreshed every frame in
// a fixed order (what each later piece of the room does in that order is its
// own area's, a placeholder until it lands), and the header line with the
// alert strip over the map. Each frame writes only what changed.

const ROOM_INFO_TAG = "練團室資訊";

/** The keys the panel table decides; a key the view's list lacks does nothing. */
const TABLE_KEYS: ReadonlySet<string> = new Set(["setup", "chart", "live", "live-copy", "leave"]);
const TABLE_BUTTONS: readonly TableKey[] = ["setup", "chart", "invite", "live", "live-copy", "close", "leave"];
const LINK_LOAD_MS = 1000;
const TIP_MARGIN = 4;

// The room's later pieces, each under its own name in the log until it lands.
interface BandTools {
  metronomeBar(): void;
  toolTabs(): void;
  backingTab(): void;
}
interface BackingPlayer {
  refreshBacking(): void;
  closeBackingMenu(): void;
}
type LiveControls = Pick<LiveArea, "renderLiveControls" | "askLive" | "copyListenLink">;
type FohMemory = Pick<LiveArea, "rememberFoh">;
interface People {
  togglePeople(): void;
  weeklyJam(): string | null;
}
interface MusicStand {
  toggleMusicStand(): void;
}
interface Help {
  openHelp(source: string): void;
}
interface Tour {
  tourTick(): void;
}

/** The sidebar's area, with what its tests read. */
export interface RoomSidebarArea extends RoomSidebar {
  readonly elements: SidebarElements;
}

export function createRoomSidebar(deps: Deps): RoomSidebarArea {
  const {bridge, clock, store, win} = deps;
  const doc = win.document;
  const pb = {bridge};
  const tools: BandTools = {
    metronomeBar: () => deps.area("bandTools").refreshMetroBar(),
    toolTabs: () => deps.area("bandTools").refreshTools(),
    backingTab: () => deps.area("bandTools").resetTools(),
  };
  const backing: BackingPlayer = {
    refreshBacking: () => deps.area("backingPlayer").refreshBackingPlayer(),
    closeBackingMenu: () => deps.area("backingPlayer").closeBackingMenu(),
  };
  const chat = () => deps.area("roomChat");
  const live = (): LiveControls & FohMemory => deps.area("liveControls");
  const people = placeholder<People>("people", {togglePeople: () => undefined, weeklyJam: () => null}, pb);
  const stand = placeholder<MusicStand>("musicStand", {toggleMusicStand: () => undefined}, pb);
  const help = placeholder<Help>("help", {openHelp: () => undefined}, pb);

  const el = buildSidebar(doc);
  doc.body.append(el.root, el.tip, el.conn, el.warning);
  deps.version.fill(el.root);

  let shown = false;
  let info: {id: number; info: RoomInfo | null} | null = null;
  let linkLoadAt: number | null = null;
  const roomClock = new RoomClock();
  const connection = new ConnectionWatch();

  const prototype = (): boolean => !bridge.native;
  const roomShown = (): boolean => deps.area("scenes").world?.mode === "room";
  const code = (): string => (prototype() ? SAMPLE_CODE : (text(store.state?.room) ?? ""));
  const titleInput = (): TitleInput => {
    const known = info?.info ?? null;
    return {info: known, regionLabel: known ? regionName(known.region) : "", live: store.live, code: code()};
  };

  // ---- room info: asked once per room id, errors ignored ---------------
  const fetchRoomInfo = (): void => {
    const id = store.live ? finite(store.state?.room_id) : null;
    if (id === null || info?.id === id || !bridge.native) return;
    const asked = {id, info: null as RoomInfo | null};
    info = asked;
    bridge.apiCall("GET", "/v1/rooms/{id}", {params: {id}}).then(
      (reply) => {
        if (info !== asked) return;
        asked.info = roomInfoOf(reply);
        const account = record(reply)?.foh_account_id;
        live().rememberFoh(typeof account === "string" && account !== "" ? account : null);
      },
      (e: unknown) => bridge.logError(ROOM_INFO_TAG, e),
    );
  };

  // ---- text sizing --------------------------------------------------------
  const overflowing = (): boolean => {
    const root = el.root;
    if (root.scrollHeight > root.clientHeight + 1 || root.scrollWidth > root.clientWidth + 1) return true;
    for (const item of Array.from(root.querySelectorAll<HTMLElement>("button, .sb-lcd, h2, h3"))) {
      if (item.scrollWidth > item.clientWidth + 1) return true;
    }
    return false;
  };
  const sizeSidebarText = (): void => {
    const r = deviceStep(win.devicePixelRatio);
    const zoom = deps.area("scenes").roomLayout?.()?.zoom ?? 1;
    let a = firstSizeStep(r, zoom);
    const apply = (): void => {
      for (const [name, value] of Object.entries(sidebarFontVars(a, r))) el.root.style.setProperty(name, value);
    };
    apply();
    while (shown && a > r && overflowing()) {
      a -= 1;
      apply();
    }
  };

  let soundRoom: string | null = null;
  const sidebarVisibility = (): boolean => {
    const now = roomShown();
    if (now !== shown) {
      shown = now;
      doc.body.classList.toggle("studio", now);
      deps.area("scenes").fitCanvas();
      sizeSidebarText();
    }
    // The prototype's own mute and echo flags belong to the room shown.
    if (shown && prototype() && code() !== soundRoom) {
      soundRoom = code();
      deps.area("roomExit").resetPrototype();
    }
    return shown;
  };

  // ---- the connection status ---------------------------------------------
  const drawConnection = (now: number): void => {
    const status = connection.frame(shown && store.state?.connection === "offline", now);
    setClass(el.conn, "show", status.offline);
    setClass(el.conn, "offline", status.offline);
    setClass(el.conn, "long", status.long);
    setClass(el.buttons.leave, "alert", status.offline);
  };

  // ---- the room clock ------------------------------------------------------
  const runClock = (now: number): void => {
    const key = store.live ? text(store.state?.room) : null;
    const remaining = store.live ? finite(roomState(store.state)?.remaining_s) : null;
    const f = roomClock.frame({key: key === "" ? null : key, remaining, now});
    setText(el.clock, f.text);
    setClass(el.clock, "last", f.last);
    if (f.warn && bridge.native) bridge.command("audio.time_warning").catch(() => undefined);
    if (f.timeUp) deps.area("roomEntry").showTimeUp();
    setHidden(el.warning, !f.warningOpen);
    if (f.warningOpen) {
      setText(el.warningClock, f.warningText);
      setClass(el.warningClock, "late", f.late);
    }
  };
  el.warningClose.addEventListener("click", () => {
    roomClock.closeWarning();
    setHidden(el.warning, true);
  });

  // ---- the band handed to the strip ----------------------------------------
  const band = (now: number): Band => {
    if (prototype()) {
      const rows = sampleBand().map(({member, link}) => memberRow(member, link, ""));
      return {rows, title: TEXTS.sample(rows.length), room: ""};
    }
    if (!store.live) return {rows: [], title: TEXTS.members(0, null), room: ""};
    const rating = deps.area("linkRating");
    if (linkLoadAt === null || now - linkLoadAt >= LINK_LOAD_MS) {
      linkLoadAt = now;
      rating.loadThresholds();
    }
    const rated = rating.rateMembers(now);
    const list = deps.area("mixerModel").mixerMembers();
    const room = roomState(store.state);
    const roster = members(room) ?? [];
    const own = rated.rows.find((r) => r.me) ?? null;
    const exit = deps.area("roomExit");
    exit.airDropCheck(store.state?.net, own?.up ?? null, own?.down ?? null, rated.unstable, finite(store.state?.room_id));
    const airdrop = exit.airDropOn(store.state?.net);
    const myRtt = finite(record(store.state?.report)?.rtt_ms);
    const weeklyJam = people.weeklyJam();
    const rows = list.map((m) => {
      const me = m.id === "me";
      const row = me ? own : (rated.rows.find((r) => !r.me && r.id === m.id) ?? null);
      const rosterEntry = me ? null : roster.find((r) => record(r) !== null && r.id === m.id);
      const tip = row
        ? rating.linkTooltip({
            row,
            airdrop: me && airdrop,
            unstable: rated.unstable,
            net: m.net,
            geo: m.geo,
            myRtt,
            memberRtt: me ? myRtt : finite(rosterEntry?.rtt_ms),
            up: m.up,
            down: m.down,
            loserName: rated.loserName,
            weeklyJam: me ? weeklyJam : null,
          })
        : "";
      return memberRow(m, row ? linkOf(row) : null, tip);
    });
    // Counted from the engine's roster: game masters, the metronome and the backing track are not members.
    const {n} = headerCounts(roster, memberId(room?.you), true);
    const capacity = finite(room?.capacity) ?? store.capacity;
    return {rows, title: TEXTS.members(n, capacity), room: rated.unstable ? (rated.verdict ?? "") : ""};
  };

  // ---- the per-frame refresh -----------------------------------------------
  let wasShown = false;
  const refreshSidebar = (now: number): void => {
    sidebarVisibility();
    if (!shown) {
      if (chat().chatOpen()) chat().closeChatInput();
      drawConnection(now);
      // Every frame: a confirmation busy closing the room goes once it is done.
      deps.area("roomExit").cancelCloseRoom();
      if (wasShown) {
        wasShown = false;
        deps.area("roomExit").forgetEcho();
        deps.area("mixer").hideMixerStrip();
        deps.area("recording").closeRecordPanel();
        deps.area("roomRoles").clearViewAs();
        chat().resetChatTab();
        tools.backingTab();
        backing.closeBackingMenu();
        // The warning stands over the map, not in the sidebar: it goes with the room.
        roomClock.closeWarning();
        setHidden(el.warning, true);
      }
      return;
    }
    wasShown = true;
    const roles = deps.area("roomRoles");
    const view = roles.view();
    const list = roles.panels(view.role).sidebar;
    const allowed = (key: TableKey): boolean => roles.isShown(list, key);
    for (const key of TABLE_BUTTONS) if (list.off.includes(key)) setHidden(el.buttons[key], true);
    setHidden(el.buttons.setup, !allowed("setup"));
    setHidden(el.buttons.chart, !allowed("chart"));
    if (!list.off.includes("leave")) setHidden(el.buttons.leave, false);
    setClass(el.users, "sb-wide", !allowed("setup"));
    setClass(el.help, "sb-wide", !allowed("chart"));
    const exit = deps.area("roomExit");
    if (allowed("close")) exit.refreshCloseButton(el.buttons.close, view);
    exit.refreshLeaveButton(el.buttons.leave);
    chat().refreshChatInput();
    fetchRoomInfo();
    const input = titleInput();
    setText(el.title, roomTitle(input));
    if (allowed("invite")) setHidden(el.buttons.invite, inviteHidden(input));
    live().renderLiveControls(el.root, view);
    runClock(now);
    drawConnection(now);
    if (store.live) deps.area("mixerModel").advanceMeters(now);
    chat().drawRoomChat();
    deps.area("roomExit").followEcho();
    deps.area("mixer").renderMixerStrip(band(now));
    backing.refreshBacking();
    deps.area("recording").recordBar();
    tools.metronomeBar();
    tools.toolTabs();
  };

  // ---- actions --------------------------------------------------------------
  const sidebarAction = (key: string): void => {
    if (TABLE_KEYS.has(key)) {
      const roles = deps.area("roomRoles");
      if (!roles.isShown(roles.panels(roles.view().role).sidebar, key)) return;
    }
    switch (key) {
      case "setup":
        if (openPanelKind() !== "setup") openPanel("setup");
        return;
      case "users":
        return people.togglePeople();
      case "chart":
        return stand.toggleMusicStand();
      case "help":
        return help.openHelp("room");
      case "chat-min":
        return chat().toggleChatMin();
      case "chat-tab-room":
        return chat().switchChatTab("room");
      case "chat-tab-lobby":
        return chat().switchChatTab("lobby");
      case "live":
        return live().askLive();
      case "live-copy":
        return void live().copyListenLink();
      default:
        // Leaving, closing and the echo and AirDrop cards are the room exit's.
        deps.area("roomExit").action(key);
    }
  };

  const onClick = (event: Event): void => {
    const target = (event.target as Element | null)?.closest?.("[data-sb]") as HTMLElement | null;
    if (target === null) return;
    const key = target.getAttribute("data-sb") ?? "";
    // A mouse click leaves no focus on the button (the walking keys stay the map's).
    if ((event as MouseEvent).detail > 0 || key === "setup") target.blur();
    sidebarAction(key);
  };
  el.root.addEventListener("click", onClick);
  // The cards of the room exit live outside the sidebar.
  doc.body.addEventListener("click", (event) => {
    if (!el.root.contains(event.target as Node)) {
      const target = (event.target as Element | null)?.closest?.("[data-sb]") as HTMLElement | null;
      const key = target?.getAttribute("data-sb") ?? "";
      if (/^(echo-|airdrop-|close-)/.test(key)) onClick(event);
    }
  });

  // ---- tooltips ----------------------------------------------------------------
  el.root.addEventListener("mouseover", (event) => {
    const target = (event.target as Element | null)?.closest?.("[data-tip]") as HTMLElement | null;
    if (target === null || !el.root.contains(target)) return;
    showTip(target, target.getAttribute("data-tip") ?? "");
  });
  el.root.addEventListener("mouseleave", () => setHidden(el.tip, true));
  const showTip = (target: HTMLElement, tipText: string): void => {
    if (tipText === "") {
      setHidden(el.tip, true);
      return;
    }
    setText(el.tip, tipText);
    setHidden(el.tip, false);
    const box = target.getBoundingClientRect();
    const tip = el.tip.getBoundingClientRect();
    const left = Math.max(TIP_MARGIN, Math.min(box.right - tip.width, win.innerWidth - TIP_MARGIN - tip.width));
    const above = box.top - TIP_MARGIN - tip.height;
    const top = above >= TIP_MARGIN ? above : box.bottom + TIP_MARGIN;
    el.tip.style.left = `${left}px`;
    el.tip.style.top = `${top}px`;
  };

  win.addEventListener("resize", () => {
    if (shown) sizeSidebarText();
  });

  // ---- copying the invitation ------------------------------------------------
  const copyInvite = async (): Promise<void> => {
    const message = TEXTS.invite(code());
    const notice = (line: string): void => deps.area("hallNotice").show(line);
    try {
      if (bridge.native) await bridge.copyText(message);
      else await win.navigator.clipboard.writeText(message);
      notice(TEXTS.copied(message));
    } catch (e) {
      bridge.logError(TEXTS.copyTag, e);
      notice(message);
    }
  };

  return {
    elements: el,
    sidebarShown: roomShown,
    sidebarVisibility,
    refreshSidebar,
    sidebarAction,
    sizeSidebarText,
    roomTitle: () => roomTitle(titleInput()),
    roomPublic: (id) => (info !== null && info.id === id && info.info !== null ? info.info.public : null),
    copyInvite,
  };
}

function linkOf(row: RatedMember): BandRow["link"] {
  return {ms: row.ms, latency: row.latency, up: row.up, down: row.down, labels: row.labels, lost: row.lost};
}

function memberRow(m: MixerMember, link: BandRow["link"], tip: string): BandRow {
  return {
    key: String(m.id),
    name: m.stripName || m.name,
    me: m.id === "me",
    link,
    tip,
    sound: m.sound,
    selfMuted: m.selfMuted,
    echoPaused: m.echoPaused,
    hidden: m.hidden,
    lost: m.lost,
    net: m.net,
    inst: m.instrument,
    look: m.look,
    account: m.account,
  };
}

// ---- the header line and the alert strip ---------------------------------------

export const HUD_ID = "hud";
export const ALERT_ID = "hud-alert";

export function createHeader(deps: Deps): Header {
  const {bridge, store, win} = deps;
  const doc = win.document;
  const h = createH(doc);
  const tour = placeholder<Tour>("tour", {tourTick: () => undefined}, {bridge});
  let headerHeight: number | null = null;
  let signature: string | null = null;
  let alert: HTMLElement | null = null;

  const roomShown = (): boolean => deps.area("scenes").world?.mode === "room";

  const input = (): HudInput => {
    const state = store.state;
    const room = roomState(state);
    const shownNow = roomShown();
    const counts = headerCounts(members(room) ?? [], memberId(room?.you), shownNow);
    const hints = deps.area("inputHints");
    const echo = hints.currentEchoNotice();
    return {
      prototype: !bridge.native,
      live: store.live,
      joined: store.live && store.state?.joined === true,
      roomShown: shownNow,
      savedName: ownDisplayName(store),
      code: text(state?.room) ?? "",
      capacity: finite(room?.capacity) ?? store.capacity,
      n: counts.n,
      k: counts.k,
      noInputWarning: store.live && noInput(state) && viewSeat(store) === "player",
      unsent: echo.length > 0 ? echoNoticeText(echo) : null,
      hint: hints.currentHintText(),
    };
  };

  const partEl = (part: HudPart): HTMLElement => {
    if (part.kind === "bold") return h("b", null, part.text);
    if (part.kind === "button") return h("button", {type: "button", class: "hud-button", "data-hud": part.action}, part.text);
    const span = h("span", {class: part.cls}, part.text);
    if (part.colour) span.style.color = part.colour;
    return span;
  };

  const fitFont = (): void => {
    const header = doc.querySelector("header");
    const hud = doc.getElementById(HUD_ID);
    const scale = win.devicePixelRatio || 1;
    let n = headerFontStart(scale);
    const floor = Math.ceil(scale);
    const apply = (): void => doc.documentElement.style.setProperty("--hud-font", `${(12 * n) / scale}px`);
    apply();
    const over = (e: Element | null): boolean => e !== null && e.scrollWidth > e.clientWidth;
    while (n > floor && (over(header) || over(hud))) {
      n -= 1;
      apply();
    }
  };

  const draw = (hud: HTMLElement, value: HudInput): void => {
    hud.replaceChildren(...headerParts(value).map(partEl));
    const alertList = alertParts(value);
    if (alert === null && alertList.length > 0) {
      alert = h("div", {id: ALERT_ID});
      doc.body.appendChild(alert);
    }
    if (alert !== null) {
      alert.replaceChildren(...alertList.map(partEl));
      setClass(alert, "show", alertList.length > 0);
    }
    fitFont();
  };

  doc.addEventListener("click", (event) => {
    const target = (event.target as Element | null)?.closest?.("[data-hud]") as HTMLElement | null;
    if (target === null) return;
    switch (target.getAttribute("data-hud")) {
      case "add-input": {
        const pending = deps.area("inputHints").acceptHint();
        pending?.then(
          (line) => deps.area("hallNotice").show(line),
          (e: unknown) => deps.area("hallNotice").show(e instanceof Error ? e.message : String(e)),
        );
        return;
      }
      case "skip-input":
        deps.area("inputHints").dismissHint();
        return;
      case "copy":
        void deps.area("roomSidebar").copyInvite();
        return;
      case "setup":
        target.blur();
        if (openPanelKind() !== "setup") openPanel("setup");
        return;
    }
  });
  win.addEventListener("resize", () => fitFont());

  // The canvas sits under the header: a change of its height refits it. Where
  // the page can be told of it, the frames read no layout for it.
  const heightChanged = (height: number): void => {
    if (headerHeight !== null && height !== headerHeight) deps.area("scenes").fitCanvas();
    headerHeight = height;
  };
  const header = doc.querySelector("header");
  const Observer = (win as Window & {ResizeObserver?: typeof ResizeObserver}).ResizeObserver;
  const watched = header !== null && Observer !== undefined;
  if (watched) new Observer(() => heightChanged(header.getBoundingClientRect().height)).observe(header);

  return {
    refreshHeader() {
      if (!watched) heightChanged(header ? header.getBoundingClientRect().height : 0);
      if (roomShown()) tour.tourTick();
      const hud = doc.getElementById(HUD_ID);
      if (hud === null) return;
      const value = input();
      const next = hudSignature(value);
      if (next === signature) return;
      signature = next;
      draw(hud, value);
    },
  };
}

