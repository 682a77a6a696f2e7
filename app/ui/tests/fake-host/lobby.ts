// The lobby as the service's event stream fills it: 25 rooms of varied owners,
// regions, states and flags and a few announcements, from the one fixture the
// real shell's service double serves as well. The engine passes each part on
// as sent: `events.rooms.rooms`, `events.announcements.announcements`.
import lobby from "../fixtures/lobby.json";
import {FakeError, type FakeService} from "./fake_host";
import type {Json} from "./snapshot";

export const LOBBY_ROOMS = lobby.rooms.length;
/** The wall-clock time the fixture's closing times are written against. */
export const LOBBY_BASE = Date.parse(lobby.base_time);

export interface LobbyOptions {
  /** How many of the fixture's rooms the list holds (all of them unless given). */
  rooms?: number;
  /** Whether the announcements are sent too (they are unless false). */
  announcements?: boolean;
  /** The wall-clock time the closing times count from (the fixture's base unless given). */
  now?: number;
}

/** The fixture's rooms, the closing times moved to count from `now`. */
export function lobbyRooms(count: number = LOBBY_ROOMS, now: number = LOBBY_BASE): Json[] {
  const shift = now - LOBBY_BASE;
  return lobby.rooms.slice(0, count).map((room) => {
    const copy = JSON.parse(JSON.stringify(room)) as Record<string, Json>;
    if (typeof copy.closes_at === "string") copy.closes_at = new Date(Date.parse(copy.closes_at) + shift).toISOString().replace(".000Z", "Z");
    return copy;
  });
}

export function lobbyAnnouncements(): Json[] {
  return JSON.parse(JSON.stringify(lobby.announcements)) as Json[];
}

/** Publishes the lobby's parts to every member of `service`. */
export function publishLobby(service: FakeService, options: LobbyOptions = {}): void {
  service.publish("rooms", {rooms: lobbyRooms(options.rooms, options.now)});
  if (options.announcements !== false) service.publish("announcements", {announcements: lobbyAnnouncements()});
}

// ---- the lobby chat ----------------------------------------------------------
//
// As the service keeps it (the real shell's service double writes the same
// shapes): messages numbered from 1; GET "/v1/lobby/messages?before=N" gives
// the 50 before N; POST stores a line under the caller's account and answers
// it; the event stream's part `lobby_chat` carries the newest 50. A line sent
// again under the same nonce by the same account is the one already stored.

export const LOBBY_CHAT_PAGE = 50;
export const LOBBY_CHAT_WORDS = {unreadable: "看不懂", tooFast: "慢一點"} as const;

/** How the next POSTs are refused: 429 with the service's code, the code alone, or another error. */
export type LobbyRefusal = {status: 429} | {code: "rate_limited"} | {code: string; message: string; status?: number};

export class FakeLobbyChat {
  readonly messages: Array<Record<string, Json>> = [];
  /** Each POST body as it came. */
  readonly posted: Json[] = [];
  /** Each GET's `before`, as it came. */
  readonly asked: string[] = [];
  /** Refuses the POSTs while set. */
  refuse: LobbyRefusal | null = null;
  /** When the next stored line is said (ISO 8601 from this). */
  now: () => number = () => Date.now();

  /** `routes`: the service answers the chat's requests itself (a page's side of a shared service leaves them to the runner). */
  constructor(
    private readonly service: FakeService,
    routes = true,
  ) {
    if (routes) this.install();
  }

  private install(): void {
    const service = this.service;
    service.on("GET", "/v1/lobby/messages", (request) => {
      const before = /(?:^|&)before=([^&]*)/.exec(request.query)?.[1] ?? "";
      this.asked.push(before);
      const n = /^[0-9]+$/.test(before) ? Math.max(1, Number(before)) : this.messages.length + 1;
      const end = Math.min(n - 1, this.messages.length);
      return {messages: this.messages.slice(Math.max(0, end - LOBBY_CHAT_PAGE), end)};
    });
    service.on("POST", "/v1/lobby/messages", (request, caller) => {
      const body = request.body as Record<string, Json> | null;
      this.posted.push(body ?? null);
      if (typeof body?.text !== "string" || typeof body.nonce !== "number" || !Number.isInteger(body.nonce)) {
        throw new FakeError("bad_request", LOBBY_CHAT_WORDS.unreadable, {status: 400});
      }
      if (this.refuse !== null) {
        const r = this.refuse;
        if ("message" in r) throw new FakeError(r.code, r.message, r.status === undefined ? {} : {status: r.status});
        if ("status" in r) throw new FakeError("too_many_requests", LOBBY_CHAT_WORDS.tooFast, {status: 429, retry_after: 5});
        throw new FakeError("rate_limited", LOBBY_CHAT_WORDS.tooFast);
      }
      const account = service.accountOf(caller.member);
      const again = this.messages.find((m) => m.account_id === account && m.nonce === body.nonce);
      if (again !== undefined) return again;
      const name = this.nameOf(caller.member);
      const extra: Record<string, Json> = {};
      if (typeof body.reply_to === "number") {
        const quoted = this.messages[body.reply_to - 1];
        if (quoted !== undefined) extra.reply_to = {seq: quoted.seq!, account_id: quoted.account_id!, name: quoted.name!, text: quoted.text!};
      }
      if (Array.isArray(body.mentions)) {
        extra.mentions = body.mentions.filter((id): id is string => typeof id === "string").map((id) => ({account_id: id, name: this.nameOfAccount(id)}));
      }
      const message = this.add(account, name, body.text, {nonce: body.nonce, ...extra});
      this.publish();
      return message;
    });
  }

  private nameOf(member: number): string {
    const own = this.service.members.find((m) => m.id === member)?.member.snapshot?.name;
    return typeof own === "string" && own !== "" ? own : `member${member}`;
  }

  private nameOfAccount(account: string): string {
    const match = /^acct-([0-9]+)$/.exec(account);
    return match ? this.nameOf(Number(match[1])) : account;
  }

  /** Stores a line (not yet on the event stream: publish() sends it). */
  add(account: string, name: string, text: string, extra: Record<string, Json> = {}): Record<string, Json> {
    const message: Record<string, Json> = {
      seq: this.messages.length + 1,
      account_id: account,
      name,
      text,
      nonce: this.messages.length + 1,
      said_at: new Date(this.now()).toISOString(),
      ...extra,
    };
    this.messages.push(message);
    return message;
  }

  /** `count` lines from members 2 to 4 in turn ("第 N 句"), then publishes. */
  fill(count: number, extra: (seq: number) => Record<string, Json> = () => ({})): void {
    for (let i = 0; i < count; i++) {
      const seq = this.messages.length + 1;
      const member = 2 + (seq % 3);
      this.add(this.service.accountOf(member), `member${member}`, `第 ${seq} 句`, extra(seq));
    }
    this.publish();
  }

  /** The newest 50 on every member's event stream (a new list each time, as each poll brings). */
  publish(): void {
    this.service.publish("lobby_chat", {messages: this.messages.slice(-LOBBY_CHAT_PAGE).map((m) => ({...m}))});
  }
}
