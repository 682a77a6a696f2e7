// The product's start with the fake host, and window.__backing for the
// backing player's browser test: a build with YouTube, the room entered with
// two others, and the player's area to read.
import type {BackingPlayerArea} from "../../../src/band/backing_area";
import {start} from "../../../src/start";
import type {FakeHost} from "../../fake-host/fake_host";
import {enteredRoom} from "../../fake-host/room_presence";

const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");
fake.setAppInfo({youtube: true});

const deps = start(window)!;
const area = (): BackingPlayerArea => deps.area("backingPlayer") as BackingPlayerArea;

const backing = {
  enter(): void {
    fake.setState({room: "ABC123", room_id: 42});
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    window.setTimeout(() => enteredRoom(fake, [{id: 2, name: "小鼓手阿二"}, {id: 3, name: "<b>貝斯</b>"}]), 100);
  },
  scene: (): string => deps.area("scenes").world.mode,
  fake,
  sprite: (): string => area().machineSprite(),
  openTab: (): void => area().openBackingTab(),
};
Object.defineProperty(window, "__backing", {value: backing, writable: false, configurable: false});
