// The room chat as the fake host answers it: chat.say cleans the line (trim,
// controls out, 120 characters), puts it in `chat.pending` and answers at
// once; after `sendMs` the service takes it (the line reaches every member
// seated in the same room, `mine` for the speaker) or refuses it (the pending
// line is marked failed). chat.retry puts a failed line back on its way.
import {EngineRefusal, readArgs} from "./engine_words";
import type {FakeHost, FakeService, FakeTimers} from "./fake_host";
import type {Json} from "./snapshot";

export const CHAT_WORDS = {
  empty: "空的訊息",
  missing: "找不到沒送出的那一句",
} as const;

/** How many characters (code points) the engine keeps of a line. */
export const CHAT_LINE_CHARS = 120;
/** How many lines the snapshot carries. */
export const CHAT_VIEW_LINES = 50;
/** How long the service takes to answer a line unless a test says otherwise. */
export const SEND_MS = 200;

export interface ChatControls {
  sendMs: number;
  /** The service refuses the lines from now on. */
  refuse: boolean;
  /** A line from someone else in this member's room (a test's third party), as the engine lists it. */
  hear(line: {from: number; name: string; text: string; account?: string; seat?: string}): void;
}

interface PendingLine {
  nonce: number;
  text: string;
  failed: boolean;
}

const WHITE = /^[\s\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+|[\s\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+$/gu;

/** The engine's cleaning of a line: trimmed, controls dropped, at most 120 characters; "" when only blanks are left. */
export function cleanChatText(text: string): string {
  const kept: string[] = [];
  for (const ch of text.replace(WHITE, "")) {
    if (kept.length >= CHAT_LINE_CHARS) break;
    const c = ch.codePointAt(0)!;
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
    kept.push(ch);
  }
  const out = kept.join("");
  return out.trim() === "" ? "" : out;
}

// One sequence per room, shared by the members of one service.
const roomSeq = new WeakMap<FakeService, Map<number, number>>();

function nextSeq(service: FakeService, room: number): number {
  const rooms = roomSeq.get(service) ?? new Map<number, number>();
  roomSeq.set(service, rooms);
  const seq = (rooms.get(room) ?? 0) + 1;
  rooms.set(room, seq);
  return seq;
}

function chatOf(fake: {snapshot: Record<string, Json>}): {lines: Json[]; pending: PendingLine[]} {
  const chat = fake.snapshot.chat as {lines?: Json[]; pending?: PendingLine[]} | null;
  return {lines: Array.isArray(chat?.lines) ? chat.lines : [], pending: Array.isArray(chat?.pending) ? chat.pending : []};
}

function roomStateOf(snapshot: Record<string, Json>): {you: number | null; members: Array<Record<string, Json>>} {
  const room = snapshot.room_state as {you?: Json; members?: Json} | null;
  const members = Array.isArray(room?.members) ? (room.members as Array<Record<string, Json>>) : [];
  return {you: typeof room?.you === "number" ? room.you : null, members};
}

export function installChatCommands(fake: FakeHost, timers: FakeTimers): ChatControls {
  let nonce = 0;
  const controls: ChatControls = {sendMs: SEND_MS, refuse: false, hear: () => undefined};

  const setPending = (pending: PendingLine[]): void => {
    fake.setState({chat: {lines: chatOf(fake).lines, pending: pending.map((p) => ({...p}))}});
  };

  // The line reaches everyone in the speaker's room; each engine writes its own `from` and `mine`.
  const deliver = (line: {text: string; nonce: number; from: number; account: string; name: string; seat?: string}): void => {
    const roomId = fake.snapshot.room_id;
    if (typeof roomId !== "number") return;
    const seq = nextSeq(fake.service, roomId);
    const said_at = new Date(Date.now()).toISOString();
    for (const {id, member} of fake.service.members) {
      const snap = member.snapshot;
      if (snap === undefined || snap.room_id !== roomId) continue;
      const own = line.account === fake.service.accountOf(id);
      const inRoom = roomStateOf(snap).members.some((m) => m.account === line.account);
      const entry: Record<string, Json> = {seq, from: inRoom ? line.from : 0, name: line.name, text: line.text, nonce: line.nonce, account: line.account, said_at, mine: own};
      if (line.seat !== undefined && line.seat !== "player") entry.seat = line.seat;
      const chat = chatOf({snapshot: snap});
      const blocked = Array.isArray(snap.blocked) ? snap.blocked : [];
      if (blocked.includes(line.account)) continue;
      member.setState({chat: {lines: [...chat.lines, entry].slice(-CHAT_VIEW_LINES), pending: chat.pending as unknown as Json[]}});
    }
  };

  const send = (p: PendingLine): void => {
    timers.setTimeout(() => {
      const pending = chatOf(fake).pending;
      const mine = pending.find((q) => q.nonce === p.nonce);
      if (mine === undefined || mine.failed) return;
      if (controls.refuse) {
        setPending(pending.map((q) => (q.nonce === p.nonce ? {...q, failed: true} : q)));
        return;
      }
      setPending(pending.filter((q) => q.nonce !== p.nonce));
      const {you, members} = roomStateOf(fake.snapshot);
      const me = members.find((m) => m.id === you);
      const seat = typeof me?.seat === "string" ? me.seat : undefined;
      deliver({text: p.text, nonce: p.nonce, from: you ?? 0, account: fake.service.accountOf(fake.member), name: typeof fake.snapshot.name === "string" ? fake.snapshot.name : "", seat});
    }, controls.sendMs);
  };

  fake.engine.on("chat.say", (_args, _fake, raw) => {
    const read = readArgs(raw, "Say", {text: {type: "string", required: true}});
    const text = cleanChatText(read.text as string);
    if (text === "") throw new EngineRefusal("failed", CHAT_WORDS.empty);
    const line: PendingLine = {nonce, text, failed: false};
    nonce = (nonce + 1) >>> 0;
    setPending([...chatOf(fake).pending, line]);
    send(line);
    return {};
  });

  fake.engine.on("chat.retry", (_args, _fake, raw) => {
    const read = readArgs(raw, "SayAgain", {nonce: {type: "u32", required: true}});
    const pending = chatOf(fake).pending;
    const line = pending.find((p) => p.nonce === read.nonce && p.failed);
    if (line === undefined) throw new EngineRefusal("failed", CHAT_WORDS.missing);
    setPending(pending.map((p) => (p === line ? {...p, failed: false} : p)));
    send(line);
    return {};
  });

  controls.hear = ({from, name, text, account = `acct-x${from}`, seat}) => deliver({text, nonce: 0, from, account, name, seat});
  return controls;
}
