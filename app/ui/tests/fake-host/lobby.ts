// The lobby as the service's event stream fills it: 25 rooms of varied owners,
// regions, states and flags and a few announcements, from the one fixture the
// real shell's service double serves as well. The engine passes each part on
// as sent: `events.rooms.rooms`, `events.announcements.announcements`.
import lobby from "../fixtures/lobby.json";
import type {FakeService} from "./fake_host";
import type {Json} from "./snapshot";

export const LOBBY_ROOMS = lobby.rooms.length;
/** The wall-clock time the fixture's closing times are written against. */
export const LOBBY_BASE = Date.parse(lobby.base_time);

export interface LobbyOptions {
  /** How many of the fixture's rooms the list holds (all of them unless given). */
  rooms?: number;
  /** Whether the announcements are sent too (they are unless false). */
  announcements?: boolean;
  /** The wall-clock time the closing times count from (the fixture's base unless given). */
  now?: number;
}

/** The fixture's rooms, the closing times moved to count from `now`. */
export function lobbyRooms(count: number = LOBBY_ROOMS, now: number = LOBBY_BASE): Json[] {
  const shift = now - LOBBY_BASE;
  return lobby.rooms.slice(0, count).map((room) => {
    const copy = JSON.parse(JSON.stringify(room)) as Record<string, Json>;
    if (typeof copy.closes_at === "string") copy.closes_at = new Date(Date.parse(copy.closes_at) + shift).toISOString().replace(".000Z", "Z");
    return copy;
  });
}

export function lobbyAnnouncements(): Json[] {
  return JSON.parse(JSON.stringify(lobby.announcements)) as Json[];
}

/** Publishes the lobby's parts to every member of `service`. */
export function publishLobby(service: FakeService, options: LobbyOptions = {}): void {
  service.publish("rooms", {rooms: lobbyRooms(options.rooms, options.now)});
  if (options.announcements !== false) service.publish("announcements", {announcements: lobbyAnnouncements()});
}
