import type {EngineState} from "../bridge/bridge";

// The parts of the engine's state the store and its questions read, with
// readers that take the state as it came: a value of another type reads as
// absent, never as a crash of the screen that asked.
export type Seat = "player" | "audience" | "foh";

export interface RoomMember {
  id: number;
  name?: string;
  /** Absent for a player. */
  seat?: string;
  gm?: boolean;
  /** The member's account id; absent for the metronome and backing-track members. */
  account?: string;
  rtt_ms?: number;
  [key: string]: unknown;
}

export interface RoomState {
  you?: number;
  host?: number | null;
  foh?: number | null;
  hidden?: boolean;
  members?: RoomMember[];
  [key: string]: unknown;
}

export interface ReportStream {
  source?: number;
  own?: boolean;
  target_ms?: number;
  codec_ms?: number;
  [key: string]: unknown;
}

/** settings.get's reply: `name`, `room`, `server`, and the recording choices when saved. */
export type Settings = Record<string, unknown>;

export function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function finite(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

export function text(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

export function roomState(state: EngineState | null): RoomState | null {
  return record(state?.room_state) as RoomState | null;
}

export function members(room: RoomState | null): readonly RoomMember[] | null {
  return Array.isArray(room?.members) ? room!.members : null;
}

/** An id the engine writes as a number; anything else is no id. */
export function memberId(value: unknown): number | null {
  return finite(value);
}
