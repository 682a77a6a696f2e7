// What the entry dialogs ask of the engine and the service, as the fake host
// answers them: GET /v1/rooms?code= as the local stack looks a code up (the
// room that has it, whoever asks; a closed one is gone; no code is a bad
// request), and audio.test_tone, which the engine refuses with "no_audio"
// while no audio device is open.
import {EngineRefusal} from "./engine_words";
import {FakeError, type FakeHost, type FakeRoom, type FakeService} from "./fake_host";
import type {Json} from "./snapshot";

export const ENTRY_COMMAND_WORDS = {
  noAudio: "錄音介面還沒打開,放不了測試音",
  lookupNeedsCode: "要給 code",
} as const;

/** The card the lookup gives for a room; the body it was opened with fills its name, seats and whether it is public. */
export function lookupCard(room: FakeRoom, asker: string): Json {
  const body = room.opened ?? {};
  const card: Record<string, Json> = {
    id: room.id,
    code: room.code,
    mine: room.host === asker,
    owner_name: room.host.replace(/^acct-/, "member"),
    public: body.public === true,
    capacity: typeof body.capacity === "number" ? body.capacity : 5,
    people: 0,
    state: room.state ?? "open",
  };
  if (typeof body.name === "string" && body.name !== "") card.name = body.name;
  return card;
}

export function installLookupRoute(service: FakeService): void {
  service.on("GET", /^\/v1\/rooms$/, (request, caller) => {
    const code = new URLSearchParams(request.query).get("code");
    if (code === null || code === "") throw new FakeError("bad_request", ENTRY_COMMAND_WORDS.lookupNeedsCode, {status: 400});
    const asker = service.accountOf(caller.member);
    const rooms = [...service.rooms.values()].filter((r) => !r.closed && r.code === code.toUpperCase());
    return {rooms: rooms.map((r) => lookupCard(r, asker))};
  });
}

export function installEntryCommands(fake: FakeHost): void {
  fake.engine.on("audio.test_tone", () => {
    const device = fake.snapshot.device;
    if (typeof device !== "string" || device === "") throw new EngineRefusal("no_audio", ENTRY_COMMAND_WORDS.noAudio);
    return {};
  });
}
