import type {EngineState} from "../bridge/bridge";

/** The code prototype mode shows wherever a room code would be. */
export const SAMPLE_ROOM_CODE = "V0DW0B";

/**
 * The room code a report names: the engine's current invite code while the
 * engine is live (null outside a room), the sample code in prototype mode.
 */
export function reportRoomCode(live: boolean, state: EngineState | null): string | null {
  if (!live) return SAMPLE_ROOM_CODE;
  const code = state?.room;
  return typeof code === "string" && code !== "" ? code : null;
}
