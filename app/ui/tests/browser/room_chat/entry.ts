// The product's start with the fake host, and window.__chat for the room
// chat's browser test: the room entered with others, lines heard from them,
// the service's pace and refusal of the own lines, the lobby tab's counts
// (the lobby chat's stand-in) and the boxes the bubbles reported last frame.
import {AREAS} from "../../../src/areas";
import {createPage} from "../../../src/page";
import {bindReload} from "../../../src/start";
import {createRoomChat, type LobbyTab} from "../../../src/social/room_chat_area";
import type {Box} from "../../../src/world/frame";
import type {FakeHost} from "../../fake-host/fake_host";
import {enteredRoom} from "../../fake-host/room_presence";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

const lobbyCounts = {mentions: 0, news: false};
const lobby: LobbyTab = {
  buildLobbyTab: () => undefined,
  drawLobbyTab: () => undefined,
  lobbyList: () => null,
  earliestUnreadMention: () => null,
  unseenMentions: () => lobbyCounts.mentions,
  lobbyNews: () => lobbyCounts.news,
  focusLobbyInput: () => undefined,
  leaveLobbyInput: () => undefined,
};
let bubbleBoxes: Box[] = [];
let base = 1;

bindReload(window);
const deps = createPage({
  win: window,
  factories: {
    ...AREAS,
    roomChat: (d) => {
      const chat = createRoomChat(d, {lobby});
      const draw = chat.drawBubbles;
      chat.drawBubbles = (ctx, boxes, at) => {
        const from = boxes.length;
        draw(ctx, boxes, at);
        bubbleBoxes = boxes.slice(from);
        base = at.base;
      };
      return chat;
    },
  },
});
deps.area("startup").startPage();

const api = {
  enter(others: Array<{id: number; name: string}>): void {
    fake.setState({room: "ABC123", room_id: 42, connection: "online"});
    fake.service.openRoom(42, "ABC123", fake.service.accountOf(fake.member));
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    const relay = (): void => {
      if (fake.snapshot.in_room === true) enteredRoom(fake, others);
      else window.setTimeout(relay, 50);
    };
    window.setTimeout(relay, 100);
  },
  scene: (): string => deps.area("scenes").world.mode,
  hear: (from: number, name: string, text: string): void => fake.chat.hear({from, name, text, account: `acct-other-${from}`}),
  pace: (ms: number): void => void (fake.chat.sendMs = ms),
  refuse: (flag: boolean): void => void (fake.chat.refuse = flag),
  lobby: (mentions: number, news: boolean): void => {
    lobbyCounts.mentions = mentions;
    lobbyCounts.news = news;
  },
  /** The bubbles' boxes of the last frame in CSS pixels of the page. */
  bubbles(): Array<{x: number; y: number; w: number; h: number}> {
    const canvas = document.getElementById("game")!.getBoundingClientRect();
    const k = base / window.devicePixelRatio;
    return bubbleBoxes.map((b) => ({x: canvas.left + b.x * k, y: canvas.top + b.y * k, w: b.w * k, h: b.h * k}));
  },
  notice: (): string | null => deps.area("hallNotice").current(),
  sent: (cmd: string): unknown[] => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args),
};
Object.defineProperty(window, "__chat", {value: api, writable: false, configurable: false});
