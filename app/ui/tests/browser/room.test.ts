// The room entry in chromium with the fake host: after a join the room scene
// shows with another member's figure at its cell, and it follows a move.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "room/entry.ts")));

interface Look {
  scene: string;
  entering: boolean;
  others: Array<{id: number; name: string; x: number; y: number; moving: boolean}>;
  player: {x: number; y: number} | null;
  presence: {in_room: boolean; joined: boolean} | null;
  move: {x: number; y: number; d: string} | null;
}
type Scope = {__room: {enter(o: unknown[]): void; moved(id: number, at: unknown): void; micPending(on: boolean): void; look(): string; walk(code: string): void}};

describe("entering a room in the product", () => {
  it("shows the room with the other member at its cell, follows its move, and sends the own walk", async () => {
    const run = await served.open({fakeHost: true});
    await run.page.goto(`${served.origin}/app/index.html`);
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    const look = async (): Promise<Look> => JSON.parse(await run.page.evaluate(() => (window as unknown as Scope).__room.look())) as Look;
    await run.page.evaluate(() => (window as unknown as Scope).__room.enter([{id: 2, name: "阿二", at: {x: 12, y: 6, d: "down"}}]));
    await run.page.waitForFunction(() => JSON.parse((window as unknown as Scope).__room.look()).scene === "room");
    await run.page.waitForFunction(() => {
      const o = JSON.parse((window as unknown as Scope).__room.look()).others[0];
      return o && o.x === 12 && o.y === 6 && !o.moving;
    });
    let now = await look();
    expect(now.others.map((o) => o.name)).toEqual(["阿二"]);
    expect(now.presence).toEqual({in_room: true, joined: true});
    await run.screenshot("room_entered");
    await run.page.evaluate(() => (window as unknown as Scope).__room.moved(2, {x: 10, y: 7, d: "left"}));
    await run.page.waitForFunction(() => {
      const o = JSON.parse((window as unknown as Scope).__room.look()).others[0];
      return o.x === 10 && o.y === 7 && !o.moving;
    });
    await run.screenshot("room_member_moved");
    now = await look();
    await run.page.evaluate(() => (window as unknown as Scope).__room.walk("ArrowLeft"));
    await run.page.waitForFunction((x) => JSON.parse((window as unknown as Scope).__room.look()).move?.x === x - 1, now.player!.x);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("a member entering where another stands appears on a free cell beside it", async () => {
    const run = await served.open({fakeHost: true});
    await run.page.goto(`${served.origin}/app/index.html`);
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    await run.page.evaluate(() => (window as unknown as Scope).__room.enter([{id: 2, name: "阿二", at: {x: 8, y: 8, d: "down"}}]));
    await run.page.waitForFunction(() => {
      const now = JSON.parse((window as unknown as Scope).__room.look());
      return now.scene === "room" && now.others[0]?.x === 8 && now.others[0]?.y === 8 && now.move !== null;
    });
    const now = JSON.parse(await run.page.evaluate(() => (window as unknown as Scope).__room.look())) as Look;
    // The spawn's neighbour, and the engine is told so.
    expect(now.player).toEqual({x: 7, y: 8});
    expect(now.move).toEqual({x: 7, y: 8, d: "down"});
    await run.screenshot("room_entered_beside");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it.each([
    ["macos", true],
    ["linux", false],
  ])("on %s, while the microphone permission is pending in the room, the hint shows: %s", async (platform, shown) => {
    const run = await served.open({fakeHost: true});
    await run.page.goto(`${served.origin}/app/index.html?platform=${platform}`);
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    await run.page.evaluate(() => (window as unknown as Scope).__room.enter([]));
    await run.page.waitForFunction(() => JSON.parse((window as unknown as Scope).__room.look()).scene === "room");
    const before = JSON.parse(await run.page.evaluate(() => (window as unknown as Scope).__room.look())).sentCaptures as number;
    await run.page.evaluate(() => (window as unknown as Scope).__room.micPending(true));
    if (shown) {
      await run.page.locator("#mic-hint").waitFor({state: "visible"});
      expect(await run.page.locator("#mic-hint").textContent()).toBe("macOS 會問能不能用麥克風，請按『允許』");
      await run.screenshot("room_mic_hint_macos");
      await run.page.evaluate(() => (window as unknown as Scope).__room.micPending(false));
      await run.page.locator("#mic-hint").waitFor({state: "detached"});
    } else {
      // The hold runs here too: the capture is asked again once it ended, and no hint came meanwhile.
      await run.page.evaluate(() => (window as unknown as {__TOVALUNE_FAKE__: {fake: {setState(p: unknown): void}}}).__TOVALUNE_FAKE__.fake.setState({audio_on: false}));
      await run.page.waitForFunction((n) => JSON.parse((window as unknown as Scope).__room.look()).sentCaptures > n, before);
      expect(await run.page.locator("#mic-hint").count()).toBe(0);
    }
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
