import type {Bridge} from "../bridge/bridge";
import {BridgeError} from "../bridge/errors";
import {CANNOT_REACH} from "./state";

// Room requests to the service through the engine's pass-through.

/** Closes a room: as a game master on the GM path, else as its host. Resolves null. */
export function closeRoom(bridge: Bridge, id: number | string, asGm: boolean): Promise<unknown> {
  if (!bridge.native) return Promise.reject(new BridgeError(CANNOT_REACH));
  return bridge.apiCall("DELETE", asGm ? "/v1/gm/rooms/{id}" : "/v1/rooms/{id}", {params: {id: String(id)}});
}

/** Asks the service to send a member's account out of the room. */
export function kickMember(bridge: Bridge, roomId: number | string, accountId: string): Promise<unknown> {
  if (!bridge.native) return Promise.reject(new BridgeError(CANNOT_REACH));
  return bridge.apiCall("POST", "/v1/rooms/{id}/kicks", {params: {id: String(roomId)}, body: {account_id: accountId}});
}
