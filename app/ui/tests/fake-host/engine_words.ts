// The engine's own words for what it refuses: its command names, and its
// argument reader's texts ("參數不對:missing field `text`"), so the fake host
// refuses as the engine does (the parity test holds both to a real engine).

/** Every command the engine knows, byte for byte. */
export const ENGINE_COMMANDS: readonly string[] = [
  "room.join", "room.seat", "room.open", "room.leave", "room.cancel_open", "room.view", "room.reveal",
  "presence.set", "live.mix", "live.ear", "room.move", "room.moves", "room.solo", "room.emote", "chat.say",
  "chat.retry", "block.set", "account.get", "account.sign_in", "account.sign_out", "account.rename", "look.set",
  "look.instrument", "character.set", "input.set", "output.set", "input.mute", "input.restore", "audio.capture",
  "device.set", "devices.list", "audio.test_tone", "audio.time_warning", "mixer.space", "mixer.volume",
  "mixer.master", "mixer.channel", "metronome.set", "tap", "chime", "settings.get", "settings.save",
  "record.start", "record.stop", "pgm.control", "pgm.load_file", "analytics.event", "boot.failed", "page.log",
  "state.get", "api.call",
];

/** A refusal in the engine's words: its code and message. */
export class EngineRefusal {
  constructor(
    readonly code: string,
    readonly message: string,
  ) {}
}

const ECHOED_NAME_BYTES = 64;
const encoder = new TextEncoder();

/** The engine's answer to a name it lacks: the name whole, or its first 64 bytes (whole characters) and "…". */
export function unknownCommand(name: string): EngineRefusal {
  let echoed = name;
  if (encoder.encode(name).length > ECHOED_NAME_BYTES) {
    let bytes = 0;
    echoed = "";
    for (const ch of name) {
      const n = encoder.encode(ch).length;
      if (bytes + n > ECHOED_NAME_BYTES) break;
      bytes += n;
      echoed += ch;
    }
    echoed += "…";
  }
  return new EngineRefusal("bad_command", `沒有這個命令:${echoed}`);
}

function quoted(text: string): string {
  let out = '"';
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (ch === '"') out += '\\"';
    else if (ch === "\\") out += "\\\\";
    else if (ch === "\n") out += "\\n";
    else if (ch === "\r") out += "\\r";
    else if (ch === "\t") out += "\\t";
    else if (c < 0x20 || c === 0x7f) out += `\\u{${c.toString(16)}}`;
    else out += ch;
  }
  return `${out}"`;
}

/** A value as the engine's reader names it in a type fault. */
export function describeValue(value: unknown): string {
  if (value === null || value === undefined) return "null";
  if (typeof value === "boolean") return `boolean \`${value}\``;
  if (typeof value === "number") return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
  if (typeof value === "string") return `string ${quoted(value)}`;
  if (Array.isArray(value)) return "sequence";
  return "map";
}

function badArgs(detail: string): EngineRefusal {
  return new EngineRefusal("bad_command", `參數不對:${detail}`);
}

export interface ArgField {
  type: "string" | "boolean" | "any" | NumberType;
  /** Absent is refused with "missing field". */
  required?: boolean;
  /** Null reads as absent, as it does for a field the engine's record may leave out. */
  nullable?: boolean;
}

/** The engine's number types as its reader names them. */
export type NumberType = "u8" | "u16" | "u32" | "f32" | "f64";

const INTEGER_MAX: Partial<Record<NumberType, number>> = {u8: 255, u16: 65535, u32: 4294967295};

/** Refuses `value` as the engine's reader refuses it for a field of `type`. */
export function checkArg(value: unknown, type: ArgField["type"]): void {
  if (type === "any") return;
  if (type === "string" || type === "boolean") {
    if (typeof value !== type) throw badArgs(`invalid type: ${describeValue(value)}, expected a ${type}`);
    return;
  }
  const max = INTEGER_MAX[type];
  if (typeof value !== "number" || (max !== undefined && !Number.isInteger(value))) {
    throw badArgs(`invalid type: ${describeValue(value)}, expected ${type}`);
  }
  if (max !== undefined && (value < 0 || value > max)) throw badArgs(`invalid value: ${describeValue(value)}, expected ${type}`);
}

/**
 * The command's arguments read as the engine reads its record `struct`: not an
 * object is refused naming the struct (null reads as empty where the record
 * allows it); fields in the order given, a wrong type before a missing field.
 * Fields the record lacks are passed over.
 */
export function readArgs(
  args: unknown,
  struct: string,
  fields: Record<string, ArgField>,
  options: {nullAsEmpty?: boolean} = {},
): Record<string, unknown> {
  if ((args === null || args === undefined) && options.nullAsEmpty) args = {};
  if (typeof args !== "object" || args === null || Array.isArray(args)) {
    throw badArgs(`invalid type: ${describeValue(args ?? null)}, expected struct ${struct}`);
  }
  const record = args as Record<string, unknown>;
  for (const [key, value] of Object.entries(record)) {
    const field = fields[key];
    if (field === undefined || (value === null && field.nullable)) continue;
    checkArg(value, field.type);
  }
  for (const [key, field] of Object.entries(fields)) {
    if (field.required && !(key in record)) throw badArgs(`missing field \`${key}\``);
  }
  return record;
}
