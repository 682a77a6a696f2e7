import type {EngineState} from "../bridge/bridge";
import type {Clock} from "../core/clock";
import {isHiddenRoom, isHost, type StoreView} from "../core/derived";
import type {PageStorage} from "../core/storage";
import {finite, text} from "../core/snapshot";
import type {Level} from "../audio-ui/mixer_types";
import {hasManageRights} from "./roles";
import {PREVIEW_REFUSAL, type ViewContext} from "./view_types";

// Leaving and closing the room, the two cards that interrupt the member when
// the sound is at risk (the echo pause, AirDrop on a wireless Mac) and the
// member's own send mute. The model holds what they show; the area draws it
// and runs it on the page's store, bridge and scenes.

export const EXIT_TEXTS = {
  leave: "離開練團室",
  leaving: "離開中…",
  leaveFailed: "伺服器異常:離開練團室沒有成功,等一下再試。",
  close: "關房",
  closeAsk: "關掉這間練團室?房裡的人都會回到大廳。",
  closeFailed: "關房失敗,等一下再試。",
  closed: "練團室關掉了。",
  showFirst: "先現身才能關房",
  preview: PREVIEW_REFUSAL,
  cancel: "取消",
} as const;

export const ECHO_TEXTS = {
  interfaceTitle: "團員會聽到回音，先幫你暫停送出",
  interfaceBody: (inputs: string) => `${inputs} 收到的聲音裡有團員的聲音(常見是介面開了 LOOPBACK)。關掉後按「恢復」。`,
  interfaceGo: "恢復",
  micTitle: "團員會聽到回音，先幫你暫停麥克風",
  micBody: "你的麥克風收到了喇叭播出的團員聲音。戴上耳機再按「恢復」。",
  micGo: "戴好了，恢復",
  later: "先不用",
} as const;

export const AIRDROP_TEXTS = {
  title: "你的 AirDrop 開著，它會每 0.5 秒借用 Wi-Fi,聲音可能斷斷續續",
  body: "到「系統設定 → 一般 → AirDrop 與接續互通」,把 AirDrop 設成「均不允許」。能接網路線的話，接網路線還是最穩。",
  ok: "知道了",
  never: "不再提醒",
} as const;

/** Stored as "1" once the member asked never to be reminded of AirDrop again. */
export const AIRDROP_NEVER_KEY = "tv-airdrop-tip-never";
/** How often the AirDrop mode is read: while the card shows, and otherwise. */
export const AIRDROP_READ_OPEN_MS = 1000;
export const AIRDROP_READ_MS = 5000;
/** The network kinds whose link AirDrop's scans disturb. */
export const WIRELESS_NETS: readonly string[] = ["wifi", "hotspot", "mobile"];

export type AirDropAction = "ok" | "never" | "left" | "fixed";

export interface EchoView {
  title: string;
  body: string;
  go: string;
}

/** The echo card's texts: an audio interface names the inputs carrying the band back. */
export function echoTexts(state: EngineState | null): EchoView {
  if (state?.interface !== true) return {title: ECHO_TEXTS.micTitle, body: ECHO_TEXTS.micBody, go: ECHO_TEXTS.micGo};
  const returns = Array.isArray(state.returns) ? state.returns.map(finite).filter((n): n is number => n !== null) : [];
  const inputs = returns.length === 0 ? "Input" : returns.map((n) => `Input ${n}`).join("、");
  return {title: ECHO_TEXTS.interfaceTitle, body: ECHO_TEXTS.interfaceBody(inputs), go: ECHO_TEXTS.interfaceGo};
}

/** The usage report's word for the AirDrop mode the shell read. */
export function airDropCategory(mode: string | null): string {
  if (mode === "Everyone") return "everyone";
  if (mode === "Contacts Only") return "contacts";
  if (mode === "missing") return "missing";
  return "other";
}

const shaky = (level: Level | null): boolean => level === "yellow" || level === "red";

function messageOf(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim();
}

export interface ExitDeps {
  clock: Clock;
  store: StoreView & {closedByMe: boolean};
  storage: PageStorage;
  /** Without the shell: the page is the prototype. */
  prototype(): boolean;
  /** The room scene is the frame's current one. */
  roomShown(): boolean;
  /** The engine's room.leave. */
  leave(): Promise<unknown>;
  /** The service's close of the room, as a game master or as its host. */
  closeRoom(roomId: number, asGm: boolean): Promise<unknown>;
  /** A route through the bridge ("/api/input-restore", "/api/mute"). */
  request(path: string, body: unknown): Promise<unknown>;
  /** The shell's AirDrop discoverability ("Everyone", "Contacts Only", "Off", "missing" or null). */
  airdropMode(): Promise<unknown>;
  platform(): string | null;
  report(name: string, params: Record<string, unknown>): void;
  notice(text: string): void;
  dismissNotice(): void;
  closeDevicePanel(): void;
  closeChatInput(): void;
  toHall(): void;
  /** Something the member sees changed: the cards and buttons redraw. */
  changed(): void;
}

export class RoomExitModel {
  readonly leave = {busy: false};
  readonly confirm = {open: false, busy: false, error: ""};
  readonly echo = {open: false, was: false};
  readonly airdrop = {open: false, airdrop: "other", roomId: null as number | null, dismissedRoom: null as number | null, never: false};
  /** The prototype's own flags: its sample member's mute and echo pause. */
  readonly prototypeFlags = {muted: false, echo: false};
  /** The AirDrop mode as last read (null: not a text, or the read failed). */
  private mode: string | null = null;
  private modeReading = false;
  private modeAskedAt: number | null = null;

  constructor(private readonly deps: ExitDeps) {
    this.airdrop.never = deps.storage.readText(AIRDROP_NEVER_KEY) === "1";
  }

  // ---- leaving -----------------------------------------------------------

  /** True once the member is back in the hall; false while a leave runs or when it failed (the member stays). */
  async leaveRoom(): Promise<boolean> {
    const {deps} = this;
    if (this.leave.busy) return false;
    if (deps.store.live) {
      this.leave.busy = true;
      deps.changed();
      try {
        await deps.leave();
      } catch (e) {
        this.leave.busy = false;
        deps.changed();
        deps.notice(messageOf(e) || EXIT_TEXTS.leaveFailed);
        return false;
      }
      this.leave.busy = false;
      deps.changed();
    }
    this.backToHall();
    return true;
  }

  private backToHall(): void {
    const {deps} = this;
    deps.closeDevicePanel();
    deps.closeChatInput();
    deps.dismissNotice();
    deps.toHall();
  }

  // ---- closing -----------------------------------------------------------

  canCloseRoom(view: ViewContext): boolean {
    const {store} = this.deps;
    const state = store.state;
    return store.live && (state?.host === true || hasManageRights(view)) && text(state?.mode) !== null && finite(state?.room_id) !== null;
  }

  /** The close button's tooltip when it shows but may not be used; "" when it may. */
  closeRefusal(view: ViewContext): string {
    if (view.preview) return EXIT_TEXTS.preview;
    if (view.manageLocked) return EXIT_TEXTS.showFirst;
    return "";
  }

  /** True when the confirmation opened. */
  askCloseRoom(view: ViewContext): boolean {
    if (!this.canCloseRoom(view) || this.closeRefusal(view) !== "") return false;
    Object.assign(this.confirm, {open: true, busy: false, error: ""});
    this.deps.changed();
    return true;
  }

  cancelCloseRoom(): void {
    if (!this.confirm.open || this.confirm.busy) return;
    this.confirm.open = false;
    this.deps.changed();
  }

  async confirmCloseRoom(): Promise<void> {
    const {deps, confirm} = this;
    if (!confirm.open || confirm.busy) return;
    const roomId = finite(deps.store.state?.room_id);
    confirm.busy = true;
    confirm.error = "";
    deps.changed();
    try {
      if (roomId === null) throw new Error("");
      // The host closes on the room's own path; anyone else with the right is a game master.
      await deps.closeRoom(roomId, !isHost(deps.store));
    } catch (e) {
      confirm.busy = false;
      confirm.error = messageOf(e) || EXIT_TEXTS.closeFailed;
      deps.changed();
      return;
    }
    Object.assign(confirm, {open: false, busy: false, error: ""});
    // The engine's room-closed flag that follows is this member's own doing: no notice.
    deps.store.closedByMe = true;
    deps.closeDevicePanel();
    deps.closeChatInput();
    deps.toHall();
    deps.notice(EXIT_TEXTS.closed);
    deps.changed();
  }

  // ---- the echo card -------------------------------------------------------

  echoPaused(): boolean {
    const {deps} = this;
    if (deps.prototype()) return deps.roomShown() && this.prototypeFlags.echo;
    return deps.store.live && deps.roomShown() && deps.store.state?.echo_paused === true;
  }

  /** Every frame: opens the card when a pause begins, closes it when the pause ends. True when it just opened. */
  followEcho(): boolean {
    const paused = this.echoPaused();
    const was = this.echo.was;
    this.echo.was = paused;
    if (paused && !was) {
      this.echo.open = true;
      this.deps.changed();
      return true;
    }
    if (!paused && this.echo.open) this.closeEchoCard();
    return false;
  }

  /** The sidebar hid: the pause is seen afresh next time, and the card goes. */
  forgetEcho(): void {
    this.echo.was = false;
    this.closeEchoCard();
  }

  openEchoCard(): boolean {
    if (!this.echoPaused() || this.echo.open) return false;
    this.echo.open = true;
    this.deps.changed();
    return true;
  }

  closeEchoCard(): void {
    if (!this.echo.open) return;
    this.echo.open = false;
    this.deps.changed();
  }

  async restoreSending(): Promise<void> {
    const {deps} = this;
    if (!this.echoPaused()) {
      this.closeEchoCard();
      return;
    }
    if (deps.prototype()) {
      this.prototypeFlags.echo = false;
      this.closeEchoCard();
      return;
    }
    deps.report("echo_restore", {interface: deps.store.state?.interface === true ? "yes" : "no"});
    this.closeEchoCard();
    try {
      await deps.request("/api/input-restore", {});
    } catch (e) {
      deps.notice(messageOf(e));
    }
  }

  // ---- the AirDrop card ---------------------------------------------------

  /** The own link is one AirDrop's scans disturb, on a Mac whose AirDrop is on (the own row's tooltip says so). */
  airDropOn(ownNet: unknown): boolean {
    return this.deps.platform() === "macos" && typeof ownNet === "string" && WIRELESS_NETS.includes(ownNet) && this.mode !== null && this.mode !== "Off";
  }

  /** With the member rows: reads the mode when it matters, and opens or settles the card. True when it just opened. */
  airDropCheck(ownNet: unknown, up: Level | null, down: Level | null, roomUnstable: boolean, roomId: number | null): boolean {
    const {deps, airdrop} = this;
    const qualifies = deps.platform() === "macos" && typeof ownNet === "string" && WIRELESS_NETS.includes(ownNet);
    if (airdrop.open || (!airdrop.never && qualifies)) this.readMode(airdrop.open ? AIRDROP_READ_OPEN_MS : AIRDROP_READ_MS);
    if (airdrop.open) {
      if (this.mode === "Off") this.airDropAnswer("fixed");
      return false;
    }
    const remind =
      qualifies &&
      this.mode !== null &&
      this.mode !== "Off" &&
      (shaky(up) || shaky(down)) &&
      !roomUnstable &&
      !this.echo.open &&
      !airdrop.never &&
      airdrop.dismissedRoom !== roomId;
    if (!remind) return false;
    Object.assign(airdrop, {open: true, airdrop: airDropCategory(this.mode), roomId});
    deps.changed();
    return true;
  }

  // One read at a time, at most once per interval; a failure forgets the mode.
  private readMode(interval: number): void {
    const now = this.deps.clock.now();
    if (this.modeReading || (this.modeAskedAt !== null && now - this.modeAskedAt < interval)) return;
    this.modeReading = true;
    this.modeAskedAt = now;
    let read: Promise<unknown>;
    try {
      read = this.deps.airdropMode();
    } catch (e) {
      read = Promise.reject(e);
    }
    read.then(
      (mode) => {
        this.mode = typeof mode === "string" ? mode : null;
        this.modeReading = false;
      },
      () => {
        this.mode = null;
        this.modeReading = false;
      },
    );
  }

  airDropAnswer(action: AirDropAction): void {
    const {deps, airdrop} = this;
    if (action === "left") airdrop.dismissedRoom = null;
    if (!airdrop.open) return;
    airdrop.open = false;
    if (action === "ok") airdrop.dismissedRoom = airdrop.roomId;
    if (action === "never") {
      airdrop.never = true;
      deps.storage.writeText(AIRDROP_NEVER_KEY, "1");
    }
    deps.report("airdrop_tip", {action, airdrop: airdrop.airdrop});
    deps.changed();
  }

  // ---- the send mute --------------------------------------------------------

  sendMuted(): boolean {
    return this.deps.prototype() ? this.prototypeFlags.muted : this.deps.store.state?.muted === true;
  }

  toggleSendMute(): void {
    const {deps} = this;
    // A hidden game master sends nothing the room could hear.
    if (isHiddenRoom(deps.store)) return;
    const next = !this.sendMuted();
    if (deps.prototype()) {
      this.prototypeFlags.muted = next;
      deps.changed();
      return;
    }
    deps.request("/api/mute", {on: next}).catch((e: unknown) => deps.notice(messageOf(e)));
  }
}
