// The product's start with the fake host, and window.__exit for the room
// exit's browser test: the room entered as its host with others (the
// sidebar's leave and close buttons), the engine's echo pause, a Mac's
// AirDrop and the microphone drawn on a canvas of its own.
// "?platform=macos": the shell says it runs on a Mac.
import {start} from "../../../src/start";
import type {FakeError as FakeErrorType, FakeHost} from "../../fake-host/fake_host";
import {enteredRoom} from "../../fake-host/room_presence";

// The init script's own classes: a refusal must be its FakeError to be one.
const {fake, FakeError} = (window as unknown as {__TOVALUNE_FAKE__: {fake: FakeHost; FakeError: typeof FakeErrorType}}).__TOVALUNE_FAKE__;
fake.preset.signedIn("阿明");
const platform = new URLSearchParams(location.search).get("platform");
if (platform !== null) fake.setAppInfo({platform});

const deps = start(window)!;
const exit = () => deps.area("roomExit");

// The sidebar refreshes the leave and close buttons and follows the echo; the
// AirDrop check here is handed a shaky upload, as a Wi-Fi link would rate.
const frame = (): void => {
  if (deps.area("scenes").world.mode === "room") {
    const state = deps.store.state;
    exit().airDropCheck(state?.net, "yellow", "green", false, typeof state?.room_id === "number" ? state.room_id : null);
  }
  window.requestAnimationFrame(frame);
};

const api = {
  enter(others: Array<{id: number; name: string}>): void {
    fake.setState({room: "ABC123", room_id: 42, connection: "online"});
    fake.service.openRoom(42, "ABC123", fake.service.accountOf(fake.member));
    deps.area("roomEntry").enterRoom({create: false, from: "card"});
    const relay = (): void => {
      if (fake.snapshot.in_room === true) {
        enteredRoom(fake, others);
        fake.setState({host: true});
      } else window.setTimeout(relay, 50);
    };
    window.setTimeout(relay, 100);
    window.requestAnimationFrame(frame);
  },
  scene: (): string => deps.area("scenes").world.mode,
  echo: (returns: number[] | null): void => fake.exit.echo(returns),
  mac: (mode: string): void => fake.exit.mac(mode),
  /** The service refuses the close with these words. */
  refuseClose(message: string): void {
    fake.service.on("DELETE", /^\/v1\/rooms\/([^/]+)$/, () => {
      throw new FakeError("failed", message, {status: 409});
    });
  },
  holdReplies(held: boolean): void {
    fake.replies = held ? "held" : "now";
    if (!held) fake.engine.release();
  },
  notice: (): string | null => deps.area("hallNotice").current(),
  /** The microphone on a canvas at the top left, at `scale` dots a dot, over a red ground. */
  mic(muted: boolean, scale: number): void {
    let canvas = document.getElementById("mic-probe") as HTMLCanvasElement | null;
    if (canvas === null) {
      canvas = document.createElement("canvas");
      canvas.id = "mic-probe";
      canvas.style.cssText = "position:fixed;left:0;top:0;background:#f00;z-index:200;image-rendering:pixelated";
      document.body.appendChild(canvas);
    }
    canvas.width = 16 * scale;
    canvas.height = 12 * scale;
    exit().drawMicIcon(canvas.getContext("2d")!, 0, 0, scale, muted);
  },
};
Object.defineProperty(window, "__exit", {value: api, writable: false, configurable: false});
