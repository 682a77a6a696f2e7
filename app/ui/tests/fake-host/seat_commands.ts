// Seats as the fake host answers them: room.seat (the engine's checks, then
// the service's PUT /v1/rooms/{id}/seat, whose refusal comes back whole) and
// room.view (a GM's audience view, only while the room is live). The service
// side changes the seat and, as its broadcast does, shows it in the state of
// every member of the room. A room's publicness is its opening body's.
import {EngineRefusal, describeValue, readArgs} from "./engine_words";
import {FakeError, NoRoute, type FakeHost, type FakeRoom, type FakeService} from "./fake_host";
import type {Json} from "./snapshot";

export const SEAT_COMMAND_WORDS = {
  notInRoom: "還沒進到練團室",
  noRoomId: "還沒拿到房間編號,等一下再試",
  codeTooLong: "邀請碼不對",
  notGm: "只有 GM 能切到觀眾視角",
  notLive: "房間沒有開放收聽,沒有直播可聽",
} as const;

/** The service's own words for its refusals of a seat change (the engine passes them on unchanged). */
export const SEAT_SERVICE_WORDS: Record<string, {message: string; status: number}> = {
  full: {message: "台上已經滿了", status: 409},
  audience_full: {message: "觀眾席滿了,等一下再試", status: 409},
  wrong_code: {message: "邀請碼不對", status: 403},
  not_live: {message: "這間練團室沒有開放收聽", status: 409},
  audience_off: {message: "這間練團室不開放觀眾", status: 403},
  not_foh: {message: "房主沒有請你當音控", status: 403},
  not_in_room: {message: "你不在這間練團室裡", status: 403},
};

/** The service's refusal `code` in its own words. */
export function seatRefusal(code: keyof typeof SEAT_SERVICE_WORDS): FakeError {
  const words = SEAT_SERVICE_WORDS[code]!;
  return new FakeError(code, words.message, {status: words.status});
}

/** The engine's longest code before it asks the service at all. */
const MAX_CODE_CHARS = 32;
const SEATS = ["player", "audience", "foh"];

function badArgs(detail: string): EngineRefusal {
  return new EngineRefusal("bad_command", `參數不對:${detail}`);
}

export interface SeatControls {
  /** The service's refusal of every seat change from now on (a test's); null: it decides by the room. */
  refusal: FakeError | null;
  /** PUT /v1/rooms/{id}/seat bodies that reached the service, in order. */
  readonly asked: Array<{seat: string; code?: string}>;
  /** Whether the service's broadcast of a change reaches the members' states (a test may hold it back). */
  broadcast: boolean;
}

/** Opens the room to everyone, or back to its invite code. */
export function setRoomPublic(room: FakeRoom, open: boolean): void {
  room.opened = {...(room.opened ?? {}), public: open};
}

type RoomStateJson = Record<string, Json> & {members?: Array<Record<string, Json>>; you?: number; foh?: number | null; live?: Json};

function roomStateOf(snapshot: Record<string, Json> | undefined): RoomStateJson | null {
  const room = snapshot?.room_state;
  return typeof room === "object" && room !== null && !Array.isArray(room) ? (room as RoomStateJson) : null;
}

/** The service's seat change: the rules of the room, then its broadcast to every member in it. */
export function installSeatRoute(service: FakeService, controls: SeatControls): void {
  service.on("PUT", /^\/v1\/rooms\/([^/]+)\/seat$/, (request, caller) => {
    const room = /^[0-9]+$/.test(request.match[1] ?? "") ? service.rooms.get(Number(request.match[1])) : undefined;
    if (room === undefined) throw new FakeError("no_room", "沒有這間練團室", {status: 404});
    if (room.closed) throw new FakeError("room_closed", "這間練團室已經關了", {status: 410});
    const body = (request.body ?? {}) as {seat?: string; code?: string};
    controls.asked.push(body.code === undefined ? {seat: String(body.seat)} : {seat: String(body.seat), code: body.code});
    if (controls.refusal !== null) throw controls.refusal;
    const own = service.members.find((m) => m.id === caller.member)?.member.snapshot as Record<string, Json> | undefined;
    const state = roomStateOf(own);
    if (own?.room_id !== room.id || state === null) throw seatRefusal("not_in_room");
    const account = service.accountOf(caller.member);
    const list = state.members ?? [];
    const self = list.find((m) => m.id === state.you);
    const seat = body.seat;
    if (seat === "player") {
      const open = room.opened?.public === true;
      if (!open && room.host !== account && String(body.code ?? "").toUpperCase() !== room.code) throw seatRefusal("wrong_code");
      const players = list.filter((m) => m.seat === undefined && m.metronome !== true && m.pgm !== true).length;
      const capacity = typeof state.capacity === "number" ? state.capacity : 5;
      if ((self?.seat ?? "player") !== "player" && players >= capacity) throw seatRefusal("full");
    } else if (seat === "audience") {
      if (typeof state.live !== "object" || state.live === null) throw seatRefusal("not_live");
    } else if (seat === "foh") {
      if (state.foh !== state.you) throw seatRefusal("not_foh");
    } else {
      throw new FakeError("bad_request", "seat 不對", {status: 400});
    }
    // The broadcast: every member in the room sees the member in the new seat.
    for (const {member} of controls.broadcast ? service.members : []) {
      const theirs = member.snapshot as Record<string, Json> | undefined;
      const their = roomStateOf(theirs);
      if (theirs?.room_id !== room.id || their === null) continue;
      const members = (their.members ?? []).map((m) => {
        if (m.account !== account) return m;
        const next: Record<string, Json> = {...m};
        if (seat === "player") delete next.seat;
        else next.seat = seat;
        return next;
      });
      member.setState({room_state: {...their, members}});
    }
    return {seat};
  });
}

// One route per service, whichever member's engine installed it first.
const routed = new WeakMap<FakeService, SeatControls>();

export function installSeatCommands(fake: FakeHost): SeatControls {
  let controls = routed.get(fake.service);
  if (controls === undefined) {
    controls = {refusal: null, asked: [], broadcast: true};
    routed.set(fake.service, controls);
    installSeatRoute(fake.service, controls);
  }

  fake.engine.on("room.seat", async (_args, _fake, raw) => {
    const form = readArgs(raw, "SeatForm", {seat: {type: "string", required: true}, code: {type: "string", nullable: true}});
    const seat = form.seat as string;
    if (!SEATS.includes(seat)) throw badArgs(`unknown variant \`${seat}\`, expected one of ${SEATS.map((s) => `\`${s}\``).join(", ")}`);
    let code: string | undefined;
    if (typeof form.code === "string") {
      const trimmed = form.code.trim();
      if (Array.from(trimmed).length > MAX_CODE_CHARS) throw new EngineRefusal("wrong_code", SEAT_COMMAND_WORDS.codeTooLong);
      if (trimmed !== "") code = trimmed;
    }
    const snapshot = fake.snapshot;
    if (snapshot.in_room !== true || snapshot.joined !== true) throw new EngineRefusal("failed", SEAT_COMMAND_WORDS.notInRoom);
    const roomId = snapshot.room_id;
    if (typeof roomId !== "number") throw new EngineRefusal("failed", SEAT_COMMAND_WORDS.noRoomId);
    try {
      const body: Record<string, Json> = code === undefined ? {seat} : {seat, code};
      const reply = (await fake.service.request(fake, {method: "PUT", path: `/v1/rooms/${roomId}/seat`, query: "", body})) as {seat: string};
      return {seat: reply.seat};
    } catch (e) {
      if (e instanceof NoRoute) {
        fake.failures.push(`service request without a handler: PUT /v1/rooms/${roomId}/seat`);
        throw new FakeError("fake_missing", "fake service: no seat route");
      }
      throw e;
    }
  });

  fake.engine.on("room.view", (_args, _fake, raw) => {
    const form = readArgs(raw, "ViewForm", {audience: {type: "boolean", required: true}});
    if (typeof form.audience !== "boolean") throw badArgs(`invalid type: ${describeValue(form.audience)}, expected a boolean`);
    if (form.audience) {
      const room = roomStateOf(fake.snapshot as Record<string, Json>);
      const own = room?.members?.find((m) => m.id === room.you);
      if (own?.gm !== true) throw new EngineRefusal("not_gm", SEAT_COMMAND_WORDS.notGm);
      if (typeof room?.live !== "object" || room.live === null) throw new EngineRefusal("not_live", SEAT_COMMAND_WORDS.notLive);
    }
    if (fake.snapshot.audience_view !== form.audience) fake.setState({audience_view: form.audience});
    return {};
  });

  return controls;
}
