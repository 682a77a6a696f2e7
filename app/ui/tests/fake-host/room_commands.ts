// The engine's room entry commands as the fake host answers them: room.open
// (which waits while the service says "starting", counting `opening.seconds`
// in the snapshot every second and asking the service every 2 s),
// room.cancel_open and room.join, with the engine's checks and words. The
// service side: POST /v1/rooms opens a room, GET /v1/rooms/{id} reads it back.
import {EngineRefusal, describeValue, readArgs} from "./engine_words";
import {FakeError, type FakeHost, type FakeRoom, type FakeService, type FakeTimers} from "./fake_host";
import type {Json} from "./snapshot";

export const ROOM_COMMAND_WORDS = {
  openRange: "人數要 2–5、時間要 1–4 小時",
  joinNeedsCode: "參數不對:要有 code(或 id 與 seat)",
  noRoom: "邀請碼不對,跟團員再確認一次。",
  cancelled: "取消了。",
  roomFailed: "練團室沒有準備好,請再開一次。",
  roomClosed: "這間練團室已經關了。",
  unreachable: "連不上伺服器,請檢查網路後再試",
} as const;

/** How long the engine waits for a "starting" room before it closes it and gives up, and how often it asks. */
export const OPEN_GIVE_UP_MS = 180_000;
export const OPEN_CHECK_MS = 2_000;
/** Where the fake's tickets send the member. */
export const FAKE_RELAY = "127.0.0.1:9000";

const CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
const REGIONS = ["taiwan", "hongkong", "tokyo", "osaka"];
const SEATS = ["player", "audience", "foh"];

/** The member's text of a service failure, as the engine words it. */
export function userMessage(error: FakeError): string {
  const fixed: Record<string, string> = {
    kicked: "你被請出這個練團室了(一分鐘內進不去)。",
    no_room: ROOM_COMMAND_WORDS.noRoom,
    blocked: "房主不讓你進這間練團室。",
    cancelled: ROOM_COMMAND_WORDS.cancelled,
    room_closed: ROOM_COMMAND_WORDS.roomClosed,
    room_failed: ROOM_COMMAND_WORDS.roomFailed,
    room_starting: "練團室還在準備,等一下再試。",
    no_studio_free: "練團室都有人用了,等一下再試。",
    unauthenticated: "登入已失效,請重新登入",
  };
  if (error.code === "rate_limited") return `太頻繁了,等 ${Math.max(error.extra.retry_after ?? 1, 1)} 秒再試。`;
  if (fixed[error.code]) return fixed[error.code]!;
  if ((error.extra.status ?? 0) >= 500) return ROOM_COMMAND_WORDS.unreachable;
  return error.message !== "" ? error.message : `出了點問題(${error.code}),請再試一次`;
}

function badArgs(detail: string): EngineRefusal {
  return new EngineRefusal("bad_command", `參數不對:${detail}`);
}

// An unsigned field as the engine's reader takes it: a whole number in range.
function unsigned(value: unknown, max: number, type: string): number {
  if (typeof value !== "number" || !Number.isInteger(value)) throw badArgs(`invalid type: ${describeValue(value)}, expected ${type}`);
  if (value < 0 || value > max) throw badArgs(`invalid value: integer \`${value}\`, expected ${type}`);
  return value;
}

function enumField(value: unknown, choices: readonly string[]): string {
  if (typeof value !== "string") throw badArgs(`invalid type: ${describeValue(value)}, expected a string`);
  if (!choices.includes(value)) throw badArgs(`unknown variant \`${value}\`, expected one of ${choices.map((c) => `\`${c}\``).join(", ")}`);
  return value;
}

function boolField(value: unknown): boolean {
  if (typeof value !== "boolean") throw badArgs(`invalid type: ${describeValue(value)}, expected a boolean`);
  return value;
}

/** The engine's reading of a typed code: trimmed, upper-cased, six characters of its alphabet. */
function roomCode(text: string): string | null {
  const code = text.trim().toUpperCase();
  return Array.from(code).length === 6 && Array.from(code).every((c) => CODE_ALPHABET.includes(c)) ? code : null;
}

/** The service's POST /v1/rooms and GET /v1/rooms/{id}; new rooms say `service.openingState` ("starting" unless a test says). */
export function installOpenRoutes(service: FakeService): void {
  let next = 100;
  service.on("POST", "/v1/rooms", (request, caller) => {
    const body = (request.body ?? {}) as Record<string, Json>;
    const id = next++;
    let code = "";
    for (let n = id * 7919; code.length < 6; n = Math.floor(n / CODE_ALPHABET.length) + 31) code += CODE_ALPHABET[n % CODE_ALPHABET.length];
    const room = service.openRoom(id, code, service.accountOf(caller.member));
    room.state = service.openingState;
    room.opened = body;
    return roomJson(room);
  });
  service.on("GET", /^\/v1\/rooms\/([0-9]+)$/, (request) => {
    const room = service.rooms.get(Number(request.match[1]));
    if (room === undefined) throw new FakeError("no_room", "沒有這間練團室", {status: 404});
    return roomJson(room);
  });
}

// The room's record as the service keeps it; a room the test opened without a
// body reads as the service's defaults.
function roomJson(room: FakeRoom): Json {
  const body = room.opened ?? {};
  return {
    id: room.id,
    code: room.code,
    state: room.closed ? "closed" : room.state ?? "open",
    region: typeof body.region === "string" ? body.region : "taiwan",
    capacity: typeof body.capacity === "number" ? body.capacity : 5,
    minutes: typeof body.minutes === "number" ? body.minutes : 60,
    name: typeof body.name === "string" ? body.name : null,
    public: body.public === true,
    foh_account_id: room.fohAccount ?? null,
  };
}

export function installRoomCommands(fake: FakeHost, timers: FakeTimers): void {
  let cancel = false;
  let opening = false;

  // A failure of the service on the way in: the member's text, kept as the entry error.
  const entryFailure = (e: unknown): EngineRefusal => {
    if (!(e instanceof FakeError)) throw e;
    const message = userMessage(e);
    const entry: Record<string, Json> = {code: e.code, message};
    if (e.extra.retry_after !== undefined) entry.retry_after = e.extra.retry_after;
    fake.setState({entry_error: entry});
    return new EngineRefusal("failed", message);
  };

  const call = async (method: string, path: string, body?: Json): Promise<unknown> =>
    await fake.service.request(fake, {method, path, query: "", body: body ?? null});

  // `muted` as the engine takes it: a new connection enters with it; the
  // room's own connection keeps its mute once the page said it is there.
  const enter = async (code: string, roomId: number | null, muted: boolean): Promise<Json> => {
    const room = [...fake.service.rooms.values()].find((r) => r.code === code);
    if (room === undefined) throw entryFailure(new FakeError("no_room", "", {status: 404}));
    if (room.closed) throw entryFailure(new FakeError("room_closed", "", {status: 410}));
    const patch: Record<string, Json> = {room: code, room_id: roomId ?? room.id};
    if (!(fake.snapshot.room === code && fake.snapshot.joined === true)) patch.muted = muted;
    fake.setState(patch);
    return {code, server: FAKE_RELAY};
  };

  fake.engine.on("room.open", async (_args, _fake, raw) => {
    // Present fields are read in the order they came, then the missing ones are named.
    const form = readArgs(raw, "OpenForm", {name: {type: "string"}, theme_id: {type: "string"}});
    for (const [key, value] of Object.entries(form)) {
      if (key === "capacity") unsigned(value, 255, "u8");
      else if (key === "minutes") unsigned(value, 65535, "u16");
      else if (key === "public") boolField(value);
      else if (key === "region" && value !== null) enumField(value, REGIONS);
    }
    for (const key of ["capacity", "minutes"]) if (!(key in form)) throw badArgs(`missing field \`${key}\``);
    const capacity = form.capacity as number;
    const minutes = form.minutes as number;
    const open = form.public === true;
    const region = typeof form.region === "string" ? form.region : undefined;
    if (capacity < 2 || capacity > 5 || minutes < 60 || minutes > 240) throw new EngineRefusal("failed", ROOM_COMMAND_WORDS.openRange);
    cancel = false;
    // The service's body: its keys in this order, absent ones left out.
    const body: Record<string, Json> = {capacity, minutes};
    if (typeof form.name === "string") body.name = form.name;
    body.public = open;
    if (region !== undefined) body.region = region;
    if (typeof form.theme_id === "string") body.theme_id = form.theme_id;
    let room: {id: number; code: string; state: string};
    try {
      room = (await call("POST", "/v1/rooms", body)) as typeof room;
    } catch (e) {
      throw entryFailure(e);
    }
    if (room.state === "starting") {
      opening = true;
      let seconds = 0;
      fake.setState({opening: {code: room.code, seconds}});
      const outcome = await new Promise<"open" | "cancelled" | "room_failed">((resolve) => {
        const tick = (): void => {
          seconds += 1;
          if (cancel) return resolve("cancelled");
          if (seconds * 1000 >= OPEN_GIVE_UP_MS) return resolve("room_failed");
          fake.setState({opening: {code: room.code, seconds}});
          if ((seconds * 1000) % OPEN_CHECK_MS === 0) {
            const now = fake.service.rooms.get(room.id);
            const state = now === undefined || now.closed ? "closed" : now.state ?? "open";
            if (state === "open") return resolve("open");
            if (state !== "starting") return resolve("room_failed");
          }
          timers.setTimeout(tick, 1000);
        };
        // A cancel is looked at every 100 ms; the seconds count every second.
        const watch = (): void => {
          if (!opening) return;
          if (cancel) return resolve("cancelled");
          timers.setTimeout(watch, 100);
        };
        timers.setTimeout(tick, 1000);
        timers.setTimeout(watch, 100);
      });
      opening = false;
      cancel = false;
      if (outcome !== "open") {
        // Given up or cancelled: the room must not stay open without anyone in it.
        const kept = fake.service.rooms.get(room.id);
        if (kept) kept.closed = true;
        fake.setState({opening: null});
        if (outcome === "cancelled") throw new EngineRefusal("failed", ROOM_COMMAND_WORDS.cancelled);
        throw entryFailure(new FakeError("room_failed", ""));
      }
      fake.setState({opening: null});
    }
    return enter(room.code, room.id, false);
  });

  fake.engine.on("room.cancel_open", () => {
    if (opening) cancel = true;
    return {};
  });

  fake.engine.on("room.join", async (_args, _fake, raw) => {
    const form = readArgs(raw, "JoinForm", {code: {type: "string"}});
    const gm = form.gm === undefined || form.gm === null ? false : boolField(form.gm);
    let seat = form.seat === undefined || form.seat === null ? null : enumField(form.seat, SEATS);
    const muted = form.muted === undefined || form.muted === null ? false : boolField(form.muted);
    const id = form.id === undefined || form.id === null ? null : unsigned(form.id, Number.MAX_SAFE_INTEGER, "i64");
    const code = typeof form.code === "string" ? form.code : null;
    // The seat list offers "player" beside every code; with a code it asks nothing.
    if (seat === "player" && code !== null) seat = null;
    if (seat !== null && id !== null) {
      const room = fake.service.rooms.get(id);
      if (room === undefined) throw entryFailure(new FakeError("no_room", "", {status: 404}));
      // Only a player's seat has a microphone to mute.
      return enter(room.code, id, muted && seat === "player");
    }
    if (code === null) throw new EngineRefusal("bad_command", ROOM_COMMAND_WORDS.joinNeedsCode);
    const checked = roomCode(code);
    if (checked === null) throw new EngineRefusal("failed", ROOM_COMMAND_WORDS.noRoom);
    // Entering as a GM, the member comes in muted.
    return enter(checked, null, muted || gm);
  });
}
