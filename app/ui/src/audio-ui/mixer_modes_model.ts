import {seatOf} from "../core/derived";
import {text, type RoomMember} from "../core/snapshot";
import {ROLE_LABELS} from "../room/roles";
import {PREVIEW_REFUSAL, type RolePanels, type RoomRole, type ViewContext} from "../room/view_types";

// The strip's mode for the member's role: which mix it shows, its masters,
// its head's controls with their locks and help text, and the headphone route
// the engine is asked for. Pure: the modes area feeds it the store, the chosen
// mix and the clock, and draws what it answers.

export type MixKind = "monitor" | "live";
export type StripView = "monitor" | "live" | "faces";

export const MODE_TEXTS = {
  help: "只影響你自己的耳機",
  hiddenLive: "先現身才能調外場",
  hiddenPicker: "先現身才能選音控",
  monitor: "監聽",
  live: "外場",
  master: "總音量",
  nobody: "沒有人",
  nobodyItem: "沒有人(照現在的推桿)",
  menu: "換音控",
  leaveFoh: "離開音控席",
  solo: "Solo 棒次",
  viewAs: "看成",
  viewTip: "照別的身分的樣子看，不換身分",
  noAudience: "沒開放收聽，沒有觀眾的畫面",
  reveal: "現身",
  revealTip: "讓房裡的人看到你",
  listenLive: "即時",
  listenLiveName: "外場耳機聽即時的混音",
  listenCdn: "觀眾",
  listenCdnName: "外場耳機聽觀眾聽到的直播",
  late: "約晚 8 秒",
  helpCdn: "現在聽的是觀眾聽到的直播(約晚 8 秒)",
  helpLive: "現在調的是外場，耳機也改聽外場",
  stage: "上台",
  backOnStage: "回到台上",
  listening: "你在聽直播(約晚 8 秒)",
  volume: "音量",
  volumeTip: "方向鍵調整，雙擊回原音量",
  mute: "靜音",
  emoteHidden: "先現身才能用表情",
  you: "你",
  youMark: "(你)",
  fohSeatMark: "(音控席)",
  check: "✓ ",
} as const;

/** The listener's volume slider: its bottom sends the master's silence. */
export const LISTEN_MIN = -30;
export const LISTEN_MAX = 24;
export const LISTEN_FLOOR_DB = -60;

/** How often the same headphone route may be asked again when the engine does not show it. */
export const ROUTE_GUARD_MS = 1000;

/** The chosen mix, kept with the room it was chosen in. */
export interface MixChoice {
  mix: MixKind;
  room: number | null;
}

export interface ModeInput {
  view: ViewContext;
  panels: RolePanels;
  roomId: number | null;
  choice: MixChoice;
  earLive: boolean;
  earMeter: boolean;
  earCdn: boolean;
  /** The broadcast runs and is not paused. */
  liveRunning: boolean;
  /** A game master in the room who is not its host, or the audience-mode flag. */
  liveFeatures: boolean;
  /** The engine reports the game master's audience view. */
  audienceView: boolean;
  /** The band's room text, "" when none. */
  roomText: string;
  /** The front-of-house text of the live controls, null for none. */
  fohText: string | null;
}

export interface Master {
  kind: "master" | "monitor-pick" | "live-pick" | "foh-live";
  label: string;
  selected: boolean;
  /** Read-only with this text; null when it may be moved. */
  lock: string | null;
}

export interface Control {
  shown: boolean;
  lock: string | null;
}

export interface PickerControl {
  /** "menu": a menu button; "locked": a disabled button; "text": plain text; "none": nothing. */
  kind: "menu" | "locked" | "text" | "none";
  text: string;
  lock: string | null;
}

export interface HeadControls {
  picker: PickerControl;
  leaveFoh: Control;
  solo: Control;
  viewAs: Control & {text: string};
  reveal: Control;
}

export interface Route {
  live: boolean;
  meter: boolean;
  cdn: boolean;
}

export interface Mode {
  /** The chosen mix after the room's reset (what the area keeps). */
  choice: MixChoice;
  mix: MixKind;
  view: StripView;
  liveOffered: boolean;
  liveLock: string | null;
  masters: Master[];
  head: HeadControls;
  help: string;
  /** The route wanted; null when nothing is to be sent. */
  route: Route | null;
  /** The front-of-house listen switch: shown, enabled. */
  listen: {shown: boolean; enabled: boolean; cdn: boolean};
}

const shown = (panels: RolePanels, name: string): boolean => panels.mixerHead.show.includes(name);

/** The mix after the room's reset. */
export function currentChoice(choice: MixChoice, roomId: number | null): MixChoice {
  return choice.room === roomId ? choice : {mix: "monitor", room: roomId};
}

export function stripMode(input: ModeInput): Mode {
  const {view, panels} = input;
  const liveOffered = view.liveMixAllowed || view.liveMixReadOnly;
  const previewLock = view.preview ? PREVIEW_REFUSAL : null;
  const choice = currentChoice(input.choice, input.roomId);
  const views = Object.values(panels.mixerLeft) as StripView[];
  const facesOnly = panels.mixerLeft.monitor === "faces";
  let mix: MixKind = view.fohSeat || view.role === "foh" ? "live" : choice.mix === "live" && liveOffered ? "live" : "monitor";
  if (facesOnly) mix = "monitor";
  const shownView: StripView = views.length === 1 ? views[0]! : mix === "live" ? "live" : (panels.mixerLeft.monitor as StripView) ?? "monitor";
  const liveView = shownView === "live";
  const liveLock = previewLock ?? (view.liveMixReadOnly ? MODE_TEXTS.hiddenLive : null);

  const masters: Master[] = [];
  for (const m of panels.mixerMasters) {
    if (m === "master") masters.push({kind: "master", label: MODE_TEXTS.master, selected: true, lock: null});
    else if (m === "pick") {
      masters.push({kind: "monitor-pick", label: MODE_TEXTS.monitor, selected: liveOffered && mix === "monitor", lock: null});
      if (liveOffered) masters.push({kind: "live-pick", label: MODE_TEXTS.live, selected: mix === "live", lock: liveLock ?? (view.liveMixAllowed ? null : MODE_TEXTS.hiddenLive)});
      else masters[masters.length - 1] = {kind: "master", label: MODE_TEXTS.master, selected: true, lock: null};
    } else if (m === "foh-live") masters.push({kind: "foh-live", label: input.earCdn ? MODE_TEXTS.late : MODE_TEXTS.live, selected: true, lock: liveLock});
  }

  // The picker is active where a front of house can matter at all.
  const active = ((view.gm && !view.host) || input.liveFeatures || view.live) && !input.audienceView;
  const pickerText = `音控:${input.fohText ?? MODE_TEXTS.nobody}`;
  let picker: PickerControl = {kind: "none", text: pickerText, lock: null};
  if (shown(panels, "picker")) {
    if (active && view.manage && !view.preview) picker = {kind: "menu", text: `${pickerText} ▾`, lock: null};
    else if (active && (view.manageLocked || view.preview) && (view.manage || view.manageLocked)) picker = {kind: "locked", text: `${pickerText} ▾`, lock: view.preview ? PREVIEW_REFUSAL : MODE_TEXTS.hiddenPicker};
    else if (view.liveMixAllowed) picker = {kind: "text", text: pickerText, lock: null};
  }
  const viewText = view.viewAs === null ? `${MODE_TEXTS.viewAs} ▾` : `${MODE_TEXTS.viewAs}:${ROLE_LABELS[view.viewAs]} ▾`;
  const head: HeadControls = {
    picker,
    leaveFoh: {shown: shown(panels, "leave-foh"), lock: previewLock},
    solo: {shown: shown(panels, "solo"), lock: previewLock},
    viewAs: {shown: shown(panels, "view-as") && view.switchView, lock: null, text: viewText},
    reveal: {shown: shown(panels, "reveal") && view.hidden, lock: null},
  };

  const listenShown = masters.some((m) => m.kind === "foh-live");
  const listen = {shown: listenShown, enabled: view.fohSeat && !view.preview && input.liveRunning, cdn: input.earCdn};

  let help: string;
  if (liveView && input.roomText === "") {
    if (view.preview) help = `現在看的是外場(${previewLock})`;
    else if (listenShown && input.earCdn) help = MODE_TEXTS.helpCdn;
    else if (liveLock !== null) help = `現在看的是外場，耳機也改聽外場(${liveLock})`;
    else help = MODE_TEXTS.helpLive;
  } else help = input.roomText || MODE_TEXTS.help;

  let route: Route;
  if (view.preview) route = {live: input.earLive, meter: view.liveMixAllowed || liveView || input.earMeter, cdn: input.earCdn};
  else route = {live: liveView, meter: view.liveMixAllowed || (liveView && view.liveMixReadOnly), cdn: input.earCdn};
  const same = route.live === input.earLive && route.meter === input.earMeter;
  return {choice, mix, view: shownView, liveOffered, liveLock, masters, head, help, route: same || input.roomId === null ? null : route, listen};
}

/**
 * Keeps a route request from going out again within a second while the
 * engine has not shown it yet; a new view lets it go at once.
 */
export class RouteGuard {
  private key = "";
  private at = -Infinity;
  private viewKey = "";

  /** Whether `route` may be sent now (and records it when so). */
  allow(route: Route | null, view: string, now: number): boolean {
    if (view !== this.viewKey) {
      this.viewKey = view;
      this.key = "";
    }
    if (route === null) return false;
    const key = `${route.live}|${route.meter}|${route.cdn}`;
    if (key === this.key && now - this.at < ROUTE_GUARD_MS) return false;
    this.key = key;
    this.at = now;
    return true;
  }
}

export interface MenuMember {
  member: RoomMember;
  blocked: boolean;
}

export interface MenuItem {
  /** The account chosen; null for nobody. */
  account: string | null;
  label: string;
  checked: boolean;
  name: string | null;
}

/** The "換音控" menu: nobody, the members who may mix, then the pending choice. */
export function fohMenu(
  list: readonly MenuMember[],
  you: number | null,
  foh: number | null,
  pending: {account: string; name: string | null} | null,
): MenuItem[] {
  const items: MenuItem[] = [{account: null, label: MODE_TEXTS.nobodyItem, checked: foh === null && pending === null, name: null}];
  for (const {member, blocked} of list) {
    const account = text(member.account);
    if (member.metronome === true || member.pgm === true || member.gm === true || account === null || blocked) continue;
    const seat = seatOf(member);
    if (seat === "audience") continue;
    const name = text(member.name);
    let label = name ?? "";
    if (member.id === you) label = `${name ?? MODE_TEXTS.you}${MODE_TEXTS.youMark}`;
    else if (seat === "foh") label = `${name ?? ""}${MODE_TEXTS.fohSeatMark}`;
    items.push({account, label, checked: member.id === foh, name});
  }
  if (pending !== null && !items.some((i) => i.account === pending.account)) items.push({account: pending.account, label: pending.name ?? pending.account, checked: true, name: pending.name});
  return items.map((i) => (i.checked ? {...i, label: `${MODE_TEXTS.check}${i.label}`} : i));
}

export interface ViewMenuItem {
  role: RoomRole;
  label: string;
  checked: boolean;
  lock: string | null;
}

const VIEW_ROLES: readonly RoomRole[] = ["player", "foh_pick", "host", "foh", "audience"];

/** The "看成" menu: every role, the current one checked ("房主" for the own view). */
export function viewMenu(viewAs: RoomRole | null, live: boolean): ViewMenuItem[] {
  const current = viewAs ?? "host";
  return VIEW_ROLES.map((role) => ({
    role,
    label: `${role === current ? MODE_TEXTS.check : ""}${ROLE_LABELS[role]}`,
    checked: role === current,
    lock: role === "audience" && !live ? MODE_TEXTS.noAudience : null,
  }));
}

/** The dB the listener's slider sends: its bottom is silence. */
export function listenDb(position: number): number {
  const p = Math.round(Math.min(LISTEN_MAX, Math.max(LISTEN_MIN, position)));
  return p <= LISTEN_MIN ? LISTEN_FLOOR_DB : p;
}

/** Where the slider stands for the master's dB. */
export function listenPosition(db: number): number {
  if (!Number.isFinite(db)) return 0;
  return Math.round(Math.min(LISTEN_MAX, Math.max(LISTEN_MIN, db)));
}
