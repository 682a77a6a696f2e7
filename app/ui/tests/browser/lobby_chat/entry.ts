// The product's start with the fake host and every area as the product makes
// it, and window.__lobby for the lobby tab's browser test: the room entered
// with others, the lobby chat's lines published by the fake service.
import {createPage} from "../../../src/page";
import {bindReload} from "../../../src/start";
import type {FakeHost} from "../../fake-host/fake_host";
import {enteredRoom} from "../../fake-host/room_presence";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");

bindReload(window);
const deps = createPage({win: window});
deps.area("startup").startPage();

const mention = {mentions: [{account_id: "acct-1", name: "阿明"}]};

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
  /** `count` lobby lines a minute apart ending now, every `mentionEvery`th naming the user. */
  chat(count: number, mentionEvery = 0): void {
    const chat = fake.service.lobbyChat;
    let at = Date.now() - count * 60_000;
    chat.now = () => (at += 60_000);
    chat.fill(count, (seq) => (mentionEvery > 0 && seq % mentionEvery === 0 ? mention : {}));
  },
  posted: (): unknown[] => JSON.parse(JSON.stringify(fake.service.lobbyChat.posted)) as unknown[],
  analytics: (): unknown[] => JSON.parse(JSON.stringify(fake.analytics)) as unknown[],
};
Object.defineProperty(window, "__lobby", {value: api, writable: false, configurable: false});
