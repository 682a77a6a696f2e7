// The product's start with the fake host, and window.__emotes for the emotes'
// browser test and benchmark: a room entered with others standing at given
// cells, their emotes as the engine passes them on, the own figure's, and the
// time the world frame's emote step takes while recording.
import {start} from "../../../src/start";
import type {FakeHost} from "../../fake-host/fake_host";
import {enteredRoom, type Place} from "../../fake-host/room_presence";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

const deps = start(window)!;

// The emote step's own share of each frame, kept while recording.
const stepMs: number[] = [];
let recording = false;
const area = deps.area("emotes");
const draw = area.drawEmotes.bind(area);
area.drawEmotes = (ctx, boxes, scene) => {
  const t0 = performance.now();
  draw(ctx, boxes, scene);
  if (recording) stepMs.push(performance.now() - t0);
};

const world = () => deps.area("scenes").world;

const api = {
  enter(others: Array<{id: number; name: string; at?: Place}>): void {
    fake.setState({room: "ABC123", room_id: 42, connection: "online"});
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    const relay = (): void => {
      if (fake.snapshot.in_room === true) enteredRoom(fake, others);
      else window.setTimeout(relay, 50);
    };
    window.setTimeout(relay, 100);
  },
  /** Whether the room shows with the own figure and every other one settled at its cell. */
  ready(count: number): boolean {
    const w = world();
    return w.mode === "room" && w.player !== null && w.others.length === count && w.others.every((c) => !c.moving) && !w.player.moving;
  },
  player: (): {x: number; y: number} | null => world().player && {x: world().player!.x, y: world().player!.y},
  /** Another member's emote, as the engine passes it on. */
  emote: (id: number, kind: string): void => fake.send.emote(id, kind),
  /** What the own figure and the others show, and what the engine was asked to send. */
  look(): string {
    const w = world();
    return JSON.stringify({
      own: w.player?.emote?.kind ?? null,
      others: w.others.map((c) => c.emote?.kind ?? null),
      sent: fake.emotes.sent,
      reported: fake.analytics.filter((a) => a.name === "room_emote").map((a) => a.params),
    });
  },
  /** Every member and the own figure emoting for `ms`, again as each ends: the emote step's times, sorted. */
  async bench(ids: number[], ms: number): Promise<number[]> {
    const kinds = ["stick", "clap", "whistle"];
    let k = 0;
    const again = (): void => {
      k += 1;
      ids.forEach((id, i) => fake.send.emote(id, kinds[(i + k) % 3]!));
      area.sendEmote("stick", "key");
    };
    again();
    const timer = window.setInterval(again, 1900);
    stepMs.length = 0;
    recording = true;
    await new Promise((done) => window.setTimeout(done, ms));
    recording = false;
    window.clearInterval(timer);
    return [...stepMs].sort((a, b) => a - b);
  },
};
Object.defineProperty(window, "__emotes", {value: api, writable: false, configurable: false});
