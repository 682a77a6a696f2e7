// The product's start with the fake host, and window.__modes for the strip's
// modes browser test: room 42 entered with four members, broadcasting, the
// user (member 2) in the role the test names; the live confirmation.
import {start} from "../../../src/start";
import type {FakeHost} from "../../fake-host/fake_host";
import type {Json} from "../../fake-host/snapshot";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

const deps = start(window)!;

export type Role = "player" | "foh_pick" | "host" | "foh" | "audience" | "gm_preview" | "gm_open";
export const MARKUP = "<img src=x onerror=alert(1)>貝斯";

const api = {
  enter(role: Role): void {
    fake.setState({room: "ABC123", room_id: 42, connection: "online"});
    fake.service.openRoom(42, "KQ7RTB", role === "host" ? `acct-${fake.member}` : "acct-host");
    const gm = role === "gm_preview" || role === "gm_open";
    if (gm) {
      fake.service.gm.add(fake.member);
      fake.setState({account: {...(fake.snapshot.account as Record<string, Json>), gm: true}});
    }
    const seat = role === "audience" ? "audience" : role === "foh" ? "foh" : null;
    deps.area("roomEntry").enterRoom({create: false, from: "card", seat: seat ?? "player"});
    const me: Record<string, Json> = {id: 2, name: "阿明", account: `acct-${fake.member}`, at: {x: 9, y: 6, d: "down"}};
    if (seat) me.seat = seat;
    if (gm) me.gm = true;
    const members: Json[] = [
      {id: 1, name: "鼓手", account: "acct-host", at: {x: 6, y: 6, d: "down"}},
      me,
      {id: 3, name: MARKUP, account: "acct-3", at: {x: 4, y: 7, d: "down"}},
      {id: 4, name: "小美", account: "acct-4", at: {x: 11, y: 7, d: "down"}},
      {id: 5, name: "聽眾", account: "acct-5", seat: "audience"},
    ];
    const foh = role === "foh_pick" || role === "foh" ? 2 : 3;
    const relay = (): void => {
      if (fake.snapshot.in_room !== true) {
        window.setTimeout(relay, 50);
        return;
      }
      const live: Record<string, Json> = role === "gm_open" ? {} : {live: {stream: "s/42&x", audience: 1}, foh, mixer: foh};
      fake.setState({
        room_state: {capacity: 5, host: role === "host" ? 2 : 1, members, ...live, metronome: {accents: 0, beats: 4, bpm: 120, on: false, restart: 0, subdivision: 1}, remaining_s: 3600, you: 2},
      });
    };
    window.setTimeout(relay, 100);
  },
  scene: (): string => deps.area("scenes").world.mode,
  role: (): string => deps.area("roomRoles").view().role,
  preview: (): boolean => deps.area("roomRoles").view().preview,
  viewAsAudience: (): void => deps.area("roomRoles").switchView("audience"),
  askLive: (): void => deps.area("liveControls").askLive(),
  chooseMix: (kind: "live" | "monitor"): void => deps.area("mixerModes").chooseMix(kind),
};
Object.defineProperty(window, "__modes", {value: api, writable: false, configurable: false});
