// The product's start with the fake host, and window.__seats for the seats'
// browser test: the room entered as a guest who listens in its audience
// while the room is live, beside other listeners (one blocked) and its
// host on stage; the broadcast's pause; going on stage in a private room.
import {start} from "../../../src/start";
import type {FakeHost} from "../../fake-host/fake_host";
import type {Json} from "../../fake-host/snapshot";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

const deps = start(window)!;

export interface Listener {
  id: number;
  name: string;
  seat?: string;
  look?: string;
  blocked?: boolean;
}

const LIVE = {stream: "s-42", paused: false, audience: 4};

function room(): Record<string, Json> {
  return fake.snapshot.room_state as Record<string, Json>;
}

const api = {
  /** In room 42 as member 2, in the audience; `people` beside the host (1, on stage). */
  enter(people: Listener[]): void {
    fake.setState({room: "ABC123", room_id: 42, connection: "online"});
    // Someone else's private room.
    fake.service.openRoom(42, "KQ7RTB", "acct-host");
    deps.area("roomEntry").enterRoom({create: false, from: "card", seat: "audience"});
    const members: Json[] = [{id: 1, name: "鼓手", account: "acct-host", at: {x: 6, y: 6, d: "down"}}];
    const looks: Record<string, Json> = {};
    const blocked: string[] = [];
    members.push({id: 2, name: "阿明", account: `acct-${fake.member}`, seat: "audience"});
    for (const p of people) {
      const account = `acct-other-${p.id}`;
      members.push({id: p.id, name: p.name, account, seat: p.seat ?? "audience"});
      if (p.look) looks[String(p.id)] = p.look;
      if (p.blocked) blocked.push(account);
    }
    const relay = (): void => {
      if (fake.snapshot.in_room !== true) {
        window.setTimeout(relay, 50);
        return;
      }
      fake.setState({
        looks,
        blocked,
        room_state: {capacity: 5, host: 1, members, live: LIVE, metronome: {accents: 0, beats: 4, bpm: 120, on: false, restart: 0, subdivision: 1}, remaining_s: 3600, you: 2},
      });
    };
    window.setTimeout(relay, 100);
  },
  scene: (): string => deps.area("scenes").world.mode,
  paused(paused: boolean): void {
    fake.setState({room_state: {...room(), live: {...LIVE, paused}}});
  },
  goOnStage: (): Promise<void> => deps.area("seats").goOnStage(),
  seated: (): string | null => {
    const me = (room().members as Array<Record<string, Json>>).find((m) => m.id === 2);
    return me === undefined ? null : typeof me.seat === "string" ? me.seat : "player";
  },
  notice: (): string | null => deps.area("hallNotice").current(),
};
Object.defineProperty(window, "__seats", {value: api, writable: false, configurable: false});
