// The product's start with the fake host, and window.__room for the room
// entry's browser test: enter a room as the join flow does, the engine's room
// state with another member, that member's moves, and a look at the figures.
import {start} from "../../../src/start";
import type {FakeHost} from "../../fake-host/fake_host";
import {enteredRoom, memberMoved, type Place} from "../../fake-host/room_presence";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");
const deps = start(window)!;

const room = {
  enter(others: Array<{id: number; name: string; at?: Place}>): void {
    fake.setState({room: "ABC123", room_id: 42});
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    window.setTimeout(() => enteredRoom(fake, others), 100);
  },
  moved: (id: number, at: Place): void => memberMoved(fake, id, at),
  look(): string {
    const world = deps.area("scenes").world;
    return JSON.stringify({
      scene: world.mode,
      entering: deps.area("roomEntry").entering(),
      others: world.others.map((c) => ({id: c.id, name: c.name, x: c.x, y: c.y, moving: c.moving})),
      player: world.player && {x: world.player.x, y: world.player.y},
      presence: fake.presence.presence,
      move: fake.presence.move,
    });
  },
  walk(code: string): void {
    window.dispatchEvent(new KeyboardEvent("keydown", {code, bubbles: true}));
    window.setTimeout(() => window.dispatchEvent(new KeyboardEvent("keyup", {code, bubbles: true})), 120);
  },
};
Object.defineProperty(window, "__room", {value: room, writable: false, configurable: false});
