// Leaving and closing a room as the fake host answers them: room.leave (slow:
// it waits for the service's POST /v1/rooms/{id}/leave, a second while one
// runs is answered "leaving", a refusal of the service keeps the member in the
// room with the engine's words, and the host's leave closes the room for
// everyone), input.mute, input.restore and audio.time_warning with the
// engine's checks; the shell's airdrop_mode; and the flags a test sets
// (the echo pause, the connection, a Mac on Wi-Fi).
import {EngineRefusal, describeValue, readArgs} from "./engine_words";
import {FakeError, type FakeHost, type FakeRoom, type FakeService, type FakeTimers} from "./fake_host";
import {userMessage} from "./room_commands";

export const EXIT_COMMAND_WORDS = {
  leaving: "正在離開練團室,等一下",
  leaveFailedPrefix: "伺服器異常:",
  noAudio: "錄音介面還沒打開,放不了提示音",
  roomClosed: "這間練團室已經關了",
} as const;

/** How long the fake's leave waits for the service unless a test says otherwise. */
export const LEAVE_MS = 300;

export interface ExitControls {
  /** How long a leave takes before the service is asked (on the fake's timers). */
  leaveMs: number;
  /** The service's refusal of the leaves from now on; null: it takes them. */
  leaveFailure: FakeError | null;
  /** Leaves that reached the service. */
  leaves: number;
  /** The shell's airdrop_mode answer ("missing" on Linux, as the shell reads no setting there). */
  airdrop: unknown;
  /** airdrop_mode asked, in all. */
  airdropReads: number;
  /** The engine paused sending on an echo: with the interface's inputs carrying the band back, or (null) a microphone. */
  echo(returns: number[] | null): void;
  /** The pause ended (the engine's own restore, or the member's). */
  echoEnded(): void;
  /** The engine's connection to the room: "online", "offline" or null. */
  connection(value: "online" | "offline" | null): void;
  /** The shell runs on a Mac; the engine's link is `net`; AirDrop reads `mode`. */
  mac(mode: unknown, net?: string): void;
}

function badArgs(detail: string): EngineRefusal {
  return new EngineRefusal("bad_command", `參數不對:${detail}`);
}

/** Every member of the service seated in `room` hears it closed (the relay's word to them). */
export function closeForEveryone(service: FakeService, room: FakeRoom): void {
  room.closed = true;
  for (const {member} of service.members) {
    if (member.snapshot?.room_id === room.id) member.setState({room_closed: true});
  }
}

/** The service's POST /v1/rooms/{id}/leave as the local stack answers it: the host's leave closes the room. */
export function installLeaveRoute(service: FakeService): void {
  service.on("POST", /^\/v1\/rooms\/([^/]+)\/leave$/, (request, caller) => {
    const room = /^[0-9]+$/.test(request.match[1] ?? "") ? service.rooms.get(Number(request.match[1])) : undefined;
    if (room === undefined) throw new FakeError("no_room", "沒有這間練團室", {status: 404});
    if (room.closed) throw new FakeError("room_closed", EXIT_COMMAND_WORDS.roomClosed, {status: 410});
    if (room.host === service.accountOf(caller.member)) closeForEveryone(service, room);
    return null;
  });
}

export function installExitCommands(fake: FakeHost, timers: FakeTimers): ExitControls {
  let leaving = false;
  const controls: ExitControls = {
    leaveMs: LEAVE_MS,
    leaveFailure: null,
    leaves: 0,
    airdrop: "missing",
    airdropReads: 0,
    echo(returns) {
      fake.setState({echo_paused: true, interface: returns !== null, returns: returns ?? []});
    },
    echoEnded() {
      fake.setState({echo_paused: false});
    },
    connection(value) {
      fake.setState({connection: value});
    },
    mac(mode, net = "wifi") {
      controls.airdrop = mode;
      fake.setAppInfo({platform: "macos"});
      fake.setState({net});
    },
  };

  // Out of a room (nothing to leave) the leave only drops the presence; in one
  // it waits for the service, whose refusal other than "gone" keeps the member in.
  fake.engine.on("room.leave", async () => {
    if (leaving) throw new EngineRefusal("leaving", EXIT_COMMAND_WORDS.leaving);
    const roomId = fake.snapshot.room_id;
    const present = fake.snapshot.joined === true || fake.snapshot.in_room === true;
    if (!present || typeof roomId !== "number") {
      fake.setState({in_room: false, joined: false});
      return {};
    }
    leaving = true;
    try {
      await new Promise<void>((resolve) => timers.setTimeout(resolve, controls.leaveMs));
      controls.leaves += 1;
      try {
        if (controls.leaveFailure !== null) throw controls.leaveFailure;
        await fake.service.request(fake, {method: "POST", path: `/v1/rooms/${roomId}/leave`, query: "", body: null});
      } catch (e) {
        if (!(e instanceof FakeError)) throw e;
        const status = e.extra.status ?? 0;
        if (status !== 404 && status !== 410) {
          throw new FakeError(e.code, EXIT_COMMAND_WORDS.leaveFailedPrefix + userMessage(e), e.extra);
        }
      }
      fake.setState({in_room: false, joined: false, room_state: null});
      return {};
    } finally {
      leaving = false;
    }
  });

  fake.engine.on("input.mute", (_args, _fake, raw) => {
    const form = readArgs(raw, "AudioOn", {});
    if (!("on" in form)) throw badArgs("missing field `on`");
    if (typeof form.on !== "boolean") throw badArgs(`invalid type: ${describeValue(form.on)}, expected a boolean`);
    if (fake.snapshot.muted !== form.on) fake.setState({muted: form.on});
    return {};
  });

  // Arguments are not read; the pause ends whatever they were.
  fake.engine.on("input.restore", () => {
    if (fake.snapshot.echo_paused === true) fake.setState({echo_paused: false});
    return {};
  });

  fake.engine.on("audio.time_warning", () => {
    const device = fake.snapshot.device;
    if (typeof device !== "string" || device === "") throw new EngineRefusal("no_audio", EXIT_COMMAND_WORDS.noAudio);
    return {};
  });

  fake.shell.on("airdrop_mode", () => {
    controls.airdropReads += 1;
    return controls.airdrop;
  });

  return controls;
}
