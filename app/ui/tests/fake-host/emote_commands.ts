// The emotes as the fake host answers them: room.emote with the engine's
// checks (a kind it knows, a room to send it to), kept for the test and, as
// the relay does, passed on as the UI event "emote" to every other page of
// the shared service seated in the same room; never back to the sender.
import {EngineRefusal, readArgs} from "./engine_words";
import type {FakeHost} from "./fake_host";
import type {Json} from "./snapshot";

export const EMOTE_WORDS = {
  noSuchEmote: "參數不對:沒有這種表情",
  outside: "要在練團室裡才能用表情",
} as const;

const KINDS: readonly string[] = ["stick", "clap", "whistle"];

export interface EmoteControls {
  /** The kinds this page's engine sent to the room, in order. */
  readonly sent: string[];
}

function ownRoomId(fake: FakeHost): number | null {
  const room = fake.snapshot.room_state as Record<string, Json> | null | undefined;
  if (fake.snapshot.in_room !== true || typeof room !== "object" || room === null) return null;
  return typeof room.you === "number" ? room.you : null;
}

export function installEmoteCommands(fake: FakeHost): EmoteControls {
  const controls: EmoteControls = {sent: []};
  fake.engine.on("room.emote", (_args, _fake, raw) => {
    const {kind} = readArgs(raw, "EmoteForm", {kind: {type: "string", required: true}});
    if (!KINDS.includes(kind as string)) throw new EngineRefusal("bad_command", EMOTE_WORDS.noSuchEmote);
    const you = ownRoomId(fake);
    if (you === null) throw new EngineRefusal("failed", EMOTE_WORDS.outside);
    controls.sent.push(kind as string);
    for (const {member} of fake.service.members) {
      const other = member as Partial<FakeHost>;
      if (other === fake || other.snapshot?.room_id !== fake.snapshot.room_id || ownRoomId(other as FakeHost) === null) continue;
      other.send?.emote(you, kind as string);
    }
    return {};
  });
  return controls;
}
