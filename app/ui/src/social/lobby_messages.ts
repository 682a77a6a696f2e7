// The lobby chat's messages as they reach the page: the service's event
// stream segment inside the engine state, older pages and the stored copies
// of sent lines. Everything is read through one validating reader, so a
// message without a usable number is dropped rather than breaking the order.
import type {EngineState} from "../bridge/bridge";
import {finite, record, text} from "../core/snapshot";

export interface LobbyQuoteSource {
  seq: number;
  account_id: string;
  name: string;
  text: string;
}

export interface LobbyMention {
  account_id: string;
  name: string;
}

export interface LobbyMessage {
  seq: number;
  account_id: string;
  name: string;
  text: string;
  nonce: number;
  said_at: string;
  reply_to?: LobbyQuoteSource;
  mentions?: LobbyMention[];
}

/** The service's page size: a segment or an older page of fewer is the start of the chat. */
export const LOBBY_PAGE = 50;

function readMention(value: unknown): LobbyMention | null {
  const r = record(value);
  const account = text(r?.account_id);
  if (r === null || account === null || account === "") return null;
  return {account_id: account, name: text(r.name) ?? ""};
}

/** One message from outside; null when it has no whole positive number. */
export function readMessage(value: unknown): LobbyMessage | null {
  const r = record(value);
  const seq = finite(r?.seq);
  if (r === null || seq === null || !Number.isInteger(seq) || seq < 1) return null;
  const message: LobbyMessage = {
    seq,
    account_id: text(r.account_id) ?? "",
    name: text(r.name) ?? "",
    text: text(r.text) ?? "",
    nonce: finite(r.nonce) ?? 0,
    said_at: text(r.said_at) ?? "",
  };
  const reply = record(r.reply_to);
  const replySeq = finite(reply?.seq);
  if (reply !== null && replySeq !== null) {
    message.reply_to = {seq: replySeq, account_id: text(reply.account_id) ?? "", name: text(reply.name) ?? "", text: text(reply.text) ?? ""};
  }
  if (Array.isArray(r.mentions)) {
    message.mentions = r.mentions.map(readMention).filter((m): m is LobbyMention => m !== null);
  }
  return message;
}

/** A list of messages from outside, in increasing number, each number once. */
export function readMessages(value: unknown): LobbyMessage[] {
  if (!Array.isArray(value)) return [];
  const byNumber = new Map<number, LobbyMessage>();
  for (const item of value) {
    const message = readMessage(item);
    if (message !== null) byNumber.set(message.seq, message);
  }
  return [...byNumber.values()].sort((a, b) => a.seq - b.seq);
}

/** The state's raw segment (`events.lobby_chat.messages`), or null before the stream sent one. */
export function rawSegment(state: EngineState | null): unknown[] | null {
  const messages = record(record(record(state?.events)?.lobby_chat))?.messages;
  return Array.isArray(messages) ? messages : null;
}

/** The state's blocked account ids. */
export function blockedAccounts(state: EngineState | null): readonly string[] {
  const list = state?.blocked;
  return Array.isArray(list) ? list.filter((v): v is string => typeof v === "string") : [];
}

/** The signed-in account's id from the state; null without one. */
export function ownAccount(state: EngineState | null): string | null {
  const id = text(record(state?.account)?.account_id);
  return id === null || id === "" ? null : id;
}

/** Whitespace runs made one space and trimmed; over `limit` characters cut with "…", and at exactly `limit` too when `ellipsisAtLimit`. */
export function shortText(value: string, limit: number, ellipsisAtLimit: boolean): string {
  const flat = value.replace(/\s+/g, " ").trim();
  const chars = Array.from(flat);
  if (chars.length > limit) return chars.slice(0, limit).join("") + "…";
  if (chars.length === limit && ellipsisAtLimit) return flat + "…";
  return flat;
}
