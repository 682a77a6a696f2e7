import type {EngineState} from "../bridge/bridge";
import {BridgeError, GENERIC_ERROR} from "../bridge/errors";
import {isBlocked, isHost, ownSeat, seatOf, type StoreView} from "../core/derived";
import {finite, memberId, members, record, roomState, text, type Seat} from "../core/snapshot";
import {extractRoomCode} from "../hall/room_code";

// Where the member sits in the room (stage, audience, front-of-house seat), the
// stage-code question of a private room, the front-of-house notices and the
// row of listeners' faces over the map. The model holds what these show and
// runs the seat commands; the area draws it.

export const SEAT_TEXTS = {
  busy: "換身分中",
  rowName: "觀眾",
  faceName: (name: string) => `${name}(觀眾)`,
  paused: "樂手都離開了，5 分鐘沒人回來就會結束",
  pickedAsPlayer: "房主請你當音控，點「外場」調觀眾聽到的聲音",
  movedToFoh: "房主請你當音控，已經換到音控席",
  dialogName: "輸入邀請碼上台",
  dialogText: "這是私人房，輸入邀請碼才能上台",
  codeName: "邀請碼",
  cancel: "取消",
  go: "上台",
  noCode: "請輸入邀請碼",
  wrongCode: "邀請碼不對",
} as const;

/** The service's refusals of a seat change that the usage report counts; any other failure is no switch tried. */
export const REPORTED_SEAT_CODES: ReadonlySet<string> = new Set(["full", "audience_full", "wrong_code", "not_live", "audience_off", "not_foh", "not_in_room"]);

/** Refusals of the way back from the front-of-house seat after which the room has no seat left for the member. */
export const FOH_GONE_CODES: ReadonlySet<string> = new Set(["not_live", "audience_off", "not_in_room", "no_room", "room_closed"]);

/** The longest stage code the dialog takes: a room code. */
export const STAGE_CODE_LENGTH = 6;

/** What the page marks its stage, unstage and leave-front-of-house controls with. */
export const SEAT_CONTROL_ATTR = "data-seat-switch";

export function codeOf(error: unknown): string {
  const code = (error as {code?: unknown} | null)?.code;
  return typeof code === "string" ? code : "";
}

export function messageOf(error: unknown): string {
  const message = error instanceof Error ? error.message : "";
  return message.trim() || GENERIC_ERROR;
}

// ---- the audience row -----------------------------------------------------

export interface AudienceFace {
  id: number;
  /** The member's name as the engine gave it; "" without one. */
  name: string;
  /** The look text the face is drawn from (the own look for the user). */
  look: string;
  me: boolean;
}

/** Listeners whose faces line the map's top: only while the room is live, blocked accounts left out, by id. */
export function audienceFaces(store: StoreView, ownLook: () => string, state: EngineState | null = store.state): AudienceFace[] {
  const room = roomState(state);
  if (record(room?.live) === null) return [];
  const you = memberId(room!.you);
  const looks = record(state?.looks);
  const faces: AudienceFace[] = [];
  for (const m of members(room) ?? []) {
    if (record(m) === null || memberId(m.id) === null) continue;
    if (seatOf(m) !== "audience" || isBlocked(store, m, state)) continue;
    const me = m.id === you;
    faces.push({id: m.id, name: text(m.name) ?? "", look: me ? ownLook() : (text(looks?.[String(m.id)]) ?? ""), me});
  }
  return faces.sort((a, b) => a.id - b.id);
}

/** The broadcast waits for its players to come back. */
export function livePaused(state: EngineState | null): boolean {
  return record(roomState(state)?.live)?.paused === true;
}

/** What a face's button is built from: a change in any of it rebuilds the row. */
export function facesSignature(faces: readonly AudienceFace[]): string {
  return JSON.stringify(faces.map((f) => [f.id, f.name, f.look, f.me]));
}

/** The face size in CSS px for the map's tile. */
export function audienceFaceSize(tile: number): number {
  return Math.max(24, Math.round(tile * 0.75));
}

export function faceTitle(face: AudienceFace): string {
  return face.name === "" ? SEAT_TEXTS.rowName : face.name;
}

/** The face's accessible name: a listener without a name is just one of the audience. */
export function faceLabel(face: AudienceFace): string {
  return face.name === "" ? SEAT_TEXTS.rowName : SEAT_TEXTS.faceName(face.name);
}

// ---- the seat switches ----------------------------------------------------

export interface SeatsDeps {
  store: StoreView & {beginSeatSwitch(seat: Seat): void; endSeatSwitch(ok: boolean): void};
  /** The engine's command, or null without the engine. */
  command: ((cmd: string, args: unknown) => Promise<unknown>) | null;
  /** The service's room record through the engine; rejects without it. */
  fetchRoom(id: number): Promise<unknown>;
  /** Whether the room is public as the sidebar last heard it; null when it does not know. */
  knownPublic(id: number): boolean | null;
  report(name: string, params: Record<string, unknown>): void;
  notice(text: string): void;
  toHall(): void;
  /** The front-of-house tour is about to show its own word. */
  fohTourPending(): boolean;
  /** Something the member sees changed: the buttons and the dialog redraw. */
  changed(): void;
}

interface SeenSeat {
  roomId: number;
  seat: Seat;
  picked: boolean;
}

export class SeatsModel {
  readonly seatSwitch = {busy: false};
  readonly stageCode = {open: false, busy: false, error: ""};
  /** Where leaving the front-of-house seat goes back to, in the room it was taken in. */
  fohReturn: {roomId: number; seat: Seat} | null = null;
  private seen: SeenSeat | null = null;
  private seenState: EngineState | null = null;
  private asking = false;

  constructor(private readonly deps: SeatsDeps) {}

  private roomId(): number | null {
    const {store} = this.deps;
    return store.live ? finite(store.state?.room_id) : null;
  }

  /** The seat held now, as the service answered; a failure carries its code and message. */
  async switchSeat(seat: Seat, code?: string): Promise<string> {
    const {deps} = this;
    const command = deps.command;
    if (command === null) throw new BridgeError(GENERIC_ERROR);
    const from = ownSeat(deps.store);
    deps.store.beginSeatSwitch(seat);
    this.seatSwitch.busy = true;
    deps.changed();
    try {
      const reply = await command("room.seat", code === undefined ? {seat} : {seat, code});
      deps.store.endSeatSwitch(true);
      deps.report("seat_switch", {from, to: seat, ok: true});
      return text(record(reply)?.seat) ?? seat;
    } catch (e) {
      deps.store.endSeatSwitch(false);
      if (REPORTED_SEAT_CODES.has(codeOf(e))) deps.report("seat_switch", {from, to: seat, ok: false});
      throw e;
    } finally {
      this.seatSwitch.busy = false;
      deps.changed();
    }
  }

  /** A game master looks at the room as its audience does, or back; his seat stays. */
  async setAudienceView(audience: boolean): Promise<void> {
    const {deps} = this;
    try {
      if (deps.command === null) throw new BridgeError(GENERIC_ERROR);
      await deps.command("room.view", {audience});
    } catch (e) {
      deps.notice(messageOf(e));
    }
  }

  async leaveStage(): Promise<void> {
    try {
      await this.switchSeat("audience");
    } catch (e) {
      this.deps.notice(messageOf(e));
    }
  }

  /** A public room takes the member on stage at once; any other (or one not known) asks for its code. */
  async goOnStage(): Promise<void> {
    const {deps} = this;
    if (this.stageCode.busy || this.asking) return;
    const id = this.roomId();
    let open = id === null ? null : deps.knownPublic(id);
    if (open === null && id !== null) {
      this.asking = true;
      try {
        open = record(await deps.fetchRoom(id))?.public === true;
      } catch {
        open = null;
      } finally {
        this.asking = false;
      }
    }
    if (open !== true) {
      this.openStageCode();
      return;
    }
    try {
      await this.switchSeat("player");
    } catch (e) {
      deps.notice(messageOf(e));
    }
  }

  openStageCode(): void {
    Object.assign(this.stageCode, {open: true, busy: false, error: ""});
    this.deps.changed();
  }

  /** "取消" or Escape; a dialog waiting for its answer stays. */
  cancelStageCode(): void {
    if (!this.stageCode.open || this.stageCode.busy) return;
    this.stageCode.open = false;
    this.deps.changed();
  }

  /** The dialog's "上台" with what the input holds. */
  async submitStageCode(input: string): Promise<void> {
    const dialog = this.stageCode;
    if (!dialog.open || dialog.busy) return;
    const code = extractRoomCode(input);
    if (code === "") {
      dialog.error = SEAT_TEXTS.noCode;
      this.deps.changed();
      return;
    }
    dialog.busy = true;
    dialog.error = "";
    this.deps.changed();
    try {
      await this.switchSeat("player", code);
      dialog.open = false;
    } catch (e) {
      dialog.error = codeOf(e) === "wrong_code" ? SEAT_TEXTS.wrongCode : messageOf(e);
    } finally {
      dialog.busy = false;
      this.deps.changed();
    }
  }

  /** Back to the seat the member came from; without one (or in another room) the hall. */
  async leaveFohSeat(): Promise<void> {
    const {deps} = this;
    const back = this.fohReturn;
    if (back === null || back.roomId !== this.roomId()) {
      this.fohReturn = null;
      deps.toHall();
      return;
    }
    try {
      await this.switchSeat(back.seat);
      if (this.fohReturn === back) this.fohReturn = null;
    } catch (e) {
      if (FOH_GONE_CODES.has(codeOf(e))) {
        this.fohReturn = null;
        deps.toHall();
      } else {
        deps.notice(messageOf(e));
      }
    }
  }

  /**
   * The host's picks of the member as front of house, told once each: as a
   * player (unless the tour tells it), and moved from the audience into the
   * seat (which is where leaving it goes back to). Runs on a state object not
   * seen before while `present` (in the room scene with the engine).
   */
  fohSeatNotices(present: boolean): void {
    const {deps} = this;
    const state = deps.store.state;
    if (!present || state === this.seenState) return;
    this.seenState = state;
    const room = roomState(state);
    const roomId = this.roomId();
    if (room === null || roomId === null) {
      this.seen = null;
      this.fohReturn = null;
      return;
    }
    const seat = ownSeat(deps.store, state);
    const you = memberId(room.you);
    const picked = you !== null && memberId(room.foh) === you && seat === "player";
    const before = this.seen !== null && this.seen.roomId === roomId ? this.seen : null;
    this.seen = {roomId, seat, picked};
    if (before === null || isHost(deps.store, state)) return;
    if (picked && !before.picked && !deps.fohTourPending()) deps.notice(SEAT_TEXTS.pickedAsPlayer);
    if (before.seat === "audience" && seat === "foh") {
      this.fohReturn = {roomId, seat: "audience"};
      deps.notice(SEAT_TEXTS.movedToFoh);
    }
  }
}
