// The room chat benchmark's page script (bundled by chat_bench.mjs, never
// shipped): the product's start on the fake host, a room of ten others, each
// frame timed whole, the bubbles' share of it and the sidebar chat's redraw
// timed apart.
import {AREAS} from "../src/areas";
import {createPage} from "../src/page";
import {createRoomChat} from "../src/social/room_chat_area";
import type {FakeHost} from "../tests/fake-host/fake_host";
import {enteredRoom} from "../tests/fake-host/room_presence";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

const frameMs: number[] = [];
const bubbleMs: number[] = [];
const listMs: number[] = [];
let bubbleCount = 0;
let recording = false;
const raf = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (fn) =>
  raf((t) => {
    const t0 = performance.now();
    fn(t);
    if (recording) frameMs.push(performance.now() - t0);
  });

const deps = createPage({
  win: window,
  factories: {
    ...AREAS,
    roomChat: (d) => {
      const chat = createRoomChat(d);
      const draw = chat.drawBubbles;
      chat.drawBubbles = (ctx, boxes, at) => {
        const from = boxes.length;
        const t0 = performance.now();
        draw(ctx, boxes, at);
        if (recording) {
          bubbleMs.push(performance.now() - t0);
          bubbleCount = boxes.length - from;
        }
      };
      const list = chat.drawRoomChat;
      chat.drawRoomChat = () => {
        const t0 = performance.now();
        list();
        if (recording) listMs.push(performance.now() - t0);
      };
      return chat;
    },
  },
});
deps.area("startup").startPage();

const TEXTS = ["今天先跑第二首,前奏我想慢一點", "鼓再小聲一點,我聽不到自己", "好,我調一下音,馬上好", "要不要先對一次速度?"];
const sorted = (list: number[]) => [...list].sort((a, b) => a - b);

const api = {
  enter(n: number): void {
    fake.setState({room: "ABC123", room_id: 42, connection: "online"});
    fake.service.openRoom(42, "ABC123", fake.service.accountOf(fake.member));
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    const others = Array.from({length: n}, (_, i) => ({id: i + 2, name: `member${i + 2}`, at: {x: 2 + i, y: 6 + (i % 3), d: "down" as const}}));
    const relay = (): void => {
      if (fake.snapshot.in_room === true) enteredRoom(fake, others);
      else window.setTimeout(relay, 50);
    };
    window.setTimeout(relay, 100);
  },
  /** Everyone speaks (50 lines in the list), then each keeps speaking every 3 s while frames are timed for `ms`. */
  async bench(n: number, ms: number): Promise<{frames: number[]; bubbles: number[]; list: number[]; shown: number}> {
    let k = 0;
    const say = (): void => {
      for (let i = 0; i < n; i++) fake.chat.hear({from: i + 2, name: `member${i + 2}`, text: TEXTS[(i + k) % TEXTS.length]!, account: `acct-other-${i + 2}`});
      k += 1;
    };
    for (let r = 0; r < 5; r++) say();
    await new Promise((done) => window.setTimeout(done, 1000));
    const timer = window.setInterval(say, 3000);
    frameMs.length = 0;
    bubbleMs.length = 0;
    listMs.length = 0;
    recording = true;
    await new Promise((done) => window.setTimeout(done, ms));
    recording = false;
    window.clearInterval(timer);
    return {frames: sorted(frameMs), bubbles: sorted(bubbleMs), list: sorted(listMs), shown: bubbleCount};
  },
};
Object.defineProperty(window, "__chatBench", {value: api, writable: false, configurable: false});
