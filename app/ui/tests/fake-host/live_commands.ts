// The live broadcast's pieces: the engine's live.ear (the monitor route:
// headphones on the live mix, live meters, the listen server) and room.reveal,
// and the service's broadcast and front-of-house routes, which set every
// member's room state as the relay's broadcast does (`live` with its stream,
// `foh` the asked account's member id). Plus presets per role.
import {readArgs} from "./engine_words";
import {FakeError, type FakeHost, type FakeRoom, type FakeService} from "./fake_host";
import type {Json} from "./snapshot";

export const LIVE_WORDS = {
  noRoom: "沒有這間練團室",
  closed: "這間練團室已經關了",
  notHost: "只有房主能開放觀眾",
  notHostFoh: "只有房主能選音控",
  noAccount: "要給 account_id",
} as const;

export interface LiveControls {
  /** A refusal every live and foh route answers while set. */
  refusal: FakeError | null;
  /** The routes' calls in order: "PUT live", "DELETE foh acct-3", … */
  asked: string[];
}

type RoomStateJson = Record<string, Json> & {you?: number; members?: Array<Record<string, Json>>};

const roomStateOf = (snapshot: Record<string, Json> | undefined): RoomStateJson | null => {
  const room = snapshot?.room_state;
  return typeof room === "object" && room !== null && !Array.isArray(room) ? (room as RoomStateJson) : null;
};

/** Every member's engine in `room` gets `change` applied to its room state. */
function broadcast(service: FakeService, room: FakeRoom, change: (state: RoomStateJson) => RoomStateJson): void {
  for (const {member} of service.members) {
    const theirs = member.snapshot as Record<string, Json> | undefined;
    const state = roomStateOf(theirs);
    if (theirs?.room_id !== room.id || state === null) continue;
    member.setState({room_state: change({...state})});
  }
}

const routed = new WeakMap<FakeService, LiveControls>();

function installLiveRoutes(service: FakeService, controls: LiveControls): void {
  const find = (text: string | undefined, caller: {member: number}, notHost: string): FakeRoom => {
    const room = /^[0-9]+$/.test(text ?? "") ? service.rooms.get(Number(text)) : undefined;
    if (room === undefined) throw new FakeError("no_room", LIVE_WORDS.noRoom, {status: 404});
    if (controls.refusal !== null) throw controls.refusal;
    if (room.closed) throw new FakeError("room_closed", LIVE_WORDS.closed, {status: 410});
    if (room.host !== service.accountOf(caller.member) && !service.gm.has(caller.member)) throw new FakeError("forbidden", notHost, {status: 403});
    return room;
  };
  service.on("PUT", /^\/v1\/rooms\/([^/]+)\/live$/, (request, caller) => {
    const room = find(request.match[1], caller, LIVE_WORDS.notHost);
    controls.asked.push("PUT live");
    broadcast(service, room, (s) => ({...s, live: {stream: `live-${room.id}`, audience: 0}}));
    return null;
  });
  service.on("DELETE", /^\/v1\/rooms\/([^/]+)\/live$/, (request, caller) => {
    const room = find(request.match[1], caller, LIVE_WORDS.notHost);
    controls.asked.push("DELETE live");
    broadcast(service, room, (s) => {
      delete s.live;
      delete s.mixer;
      return s;
    });
    return null;
  });
  service.on("PUT", /^\/v1\/rooms\/([^/]+)\/foh$/, (request, caller) => {
    const account = (request.body as {account_id?: unknown} | null)?.account_id;
    if (typeof account !== "string" || account === "") throw new FakeError("bad_request", LIVE_WORDS.noAccount, {status: 400});
    const room = find(request.match[1], caller, LIVE_WORDS.notHostFoh);
    controls.asked.push(`PUT foh ${account}`);
    room.fohAccount = account;
    broadcast(service, room, (s) => {
      const member = (s.members ?? []).find((m) => m.account === account);
      if (member === undefined) delete s.foh;
      else s.foh = member.id as number;
      return s;
    });
    return null;
  });
  service.on("DELETE", /^\/v1\/rooms\/([^/]+)\/foh$/, (request, caller) => {
    const room = find(request.match[1], caller, LIVE_WORDS.notHostFoh);
    controls.asked.push("DELETE foh");
    room.fohAccount = null;
    broadcast(service, room, (s) => {
      delete s.foh;
      return s;
    });
    return null;
  });
}

export function installLiveCommands(fake: FakeHost): LiveControls {
  let controls = routed.get(fake.service);
  if (controls === undefined) {
    controls = {refusal: null, asked: []};
    routed.set(fake.service, controls);
    installLiveRoutes(fake.service, controls);
  }

  // The engine takes the switches anywhere; the listen server only with the live mix.
  fake.engine.on("live.ear", (_args, _fake, raw) => {
    const form = readArgs(raw, "EarForm", {live: {type: "boolean", required: true}, meter: {type: "boolean"}, cdn: {type: "boolean"}});
    const live = form.live === true;
    fake.setState({ear_live: live, ear_meter: form.meter === true, ear_cdn: live && form.cdn === true});
    return {};
  });

  // Taken anywhere; in a room the relay shows the member again.
  fake.engine.on("room.reveal", () => {
    const room = roomStateOf(fake.snapshot as Record<string, Json>);
    if (room !== null && room.hidden === true) {
      const next = {...room};
      delete next.hidden;
      fake.setState({room_state: next});
    }
    return {};
  });

  return controls;
}

export type LiveRole = "player" | "foh_pick" | "host" | "foh" | "audience" | "gm" | "gm_hidden";

/**
 * After inRoom(4, …): the room broadcasting (stream "live-42") with the own
 * member in `role`; member 3 mixes unless the role makes the user the front of
 * house. The relay's broadcast sets `mixer` when the front of house pushes.
 */
export function liveRole(fake: FakeHost, role: LiveRole, options: {live?: boolean; paused?: boolean} = {}): void {
  if (role === "gm" || role === "gm_hidden") fake.preset.gm({hidden: role === "gm_hidden"});
  const room = {...(fake.snapshot.room_state as RoomStateJson)};
  const you = room.you as number;
  if (options.live !== false) room.live = {stream: "live-42", audience: 5, ...(options.paused ? {paused: true} : {})};
  const seat = role === "foh" ? "foh" : role === "audience" ? "audience" : null;
  room.members = (room.members ?? []).map((m) => (m.id === you && seat !== null ? {...m, seat} : m));
  const foh = role === "foh_pick" || role === "foh" ? you : 3;
  room.foh = foh;
  room.mixer = foh;
  if (role === "host") room.host = you;
  if (role === "foh_pick" || role === "foh") room.host = you === 1 ? 2 : 1;
  fake.setState({room_state: room});
  const own = fake.service.rooms.get(42);
  if (own) own.fohAccount = (room.members.find((m) => m.id === foh)?.account as string | undefined) ?? null;
}

/** The service's count of listeners on the web page for room 42. */
export function liveListeners(fake: FakeHost, count: number, roomId = 42): void {
  fake.service.publish("live_listeners", {room_id: roomId, count});
}

