import {describe, expect, it} from "vitest";
import {createBridge, type NativeBridge} from "../../src/bridge/bridge";
import {blockNames, blockPages, pageOf, wrapPage} from "../../src/blocks/block_list";
import {blockListPanel, BLOCKED_PANEL} from "../../src/blocks/block_panel";
import {PageState} from "../../src/core/state";
import {Device, registerPanel, type PanelContext} from "../../src/panels/device";
import {BLOCK_WORDS} from "../fake-host/block_commands";
import {createFakeHost, FakeError} from "../fake-host/fake_host";
import {FakeClock} from "../support/fake_clock";
import {inertDeviceDeps} from "../support/inert_device";

const drain = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));

const quiet: PanelContext = {
  fillStyle: "#000",
  imageSmoothingEnabled: false,
  fillRect: () => undefined,
  save: () => undefined,
  restore: () => undefined,
  setTransform: () => undefined,
  drawImage: () => undefined,
};

/** A live, signed-in store on the fake host, the panel registered, and a device to open it in. */
async function setup(blocked: string[], names: Record<string, string> = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
  const store = new PageState({bridge, clock, banner: {show: () => undefined, hide: () => undefined}, hints: () => ({countLoudness: () => undefined, updateEchoNotice: () => undefined})});
  fake.preset.signedIn("阿明");
  fake.setState({blocked});
  const own = fake.service.accountOf(fake.member);
  for (const id of blocked) fake.service.blocks.set(own, id, true);
  for (const [id, name] of Object.entries(names)) fake.service.blocks.names.set(id, name);
  expect(await store.connectEngine()).toBeNull();
  const notices: string[] = [];
  const opened: string[] = [];
  const panel = blockListPanel({
    store,
    apiCall: (method, path) => bridge.apiCall(method, path),
    notice: (text) => void notices.push(text),
    openPanel: (kind) => {
      opened.push(kind);
      return true;
    },
  });
  registerPanel(BLOCKED_PANEL, panel);
  const deps = inertDeviceDeps(clock);
  const device = new Device(deps);
  /** The texts of one frame, in drawing order. */
  const texts = (): string[] => device.layout()!.labels.map((l) => l.text);
  const press = (id: string): void => {
    device.layout();
    const c = device.controls.find((k) => k.id === id);
    if (c === undefined) throw new Error(`no control ${id} among ${device.controls.map((k) => k.id).join(", ")}`);
    device.pointerDown(c.x + c.w / 2, c.y + c.h / 2);
  };
  const subtitle = (): string => (typeof panel.subtitle === "function" ? panel.subtitle() : (panel.subtitle ?? ""));
  return {clock, fake, bridge, store, panel, device, texts, press, subtitle, notices, opened};
}

const ids = (n: number): string[] => Array.from({length: n}, (_, i) => `id-${i + 1}`);

describe("the block list's pages and names", () => {
  it.each([
    [0, 1],
    [1, 1],
    [5, 1],
    [6, 2],
    [11, 3],
  ])("%i blocked make %i page(s)", (count, pages) => {
    expect(blockPages(count)).toBe(pages);
  });

  it("wraps both ways and shows the last page for one past the end", () => {
    expect([wrapPage(0, -1, 3), wrapPage(2, 1, 3), wrapPage(1, 1, 3), wrapPage(0, 1, 1)]).toEqual([2, 0, 2, 0]);
    // Unblocking the sixth of six leaves one page: page 2 becomes page 1.
    expect(pageOf(ids(5), 1)).toEqual({page: 0, pages: 1, ids: ids(5)});
    expect(pageOf(ids(7), 1).ids).toEqual(["id-6", "id-7"]);
  });

  it("reads names only from entries with both texts", () => {
    const reply = {
      accounts: [{account_id: "a", display_name: "阿凱"}, {account_id: "b"}, {display_name: "無名"}, "c", {account_id: "d", display_name: 5}, {account_id: "e", display_name: "<b>小e</b>"}],
    };
    expect([...blockNames(reply)]).toEqual([
      ["a", "阿凱"],
      ["e", "<b>小e</b>"],
    ]);
    for (const bad of [null, [], {accounts: {}}, "x"]) expect(blockNames(bad).size).toBe(0);
  });
});

describe("the block list panel", () => {
  it("with nobody blocked shows the empty box, no count and no page arrows", async () => {
    const rig = await setup([]);
    expect(rig.device.open(BLOCKED_PANEL)).toBe(true);
    expect(rig.device.focus).toBe("back-setup");
    expect(rig.texts()).toEqual(["沒有封鎖任何人", "返回"]);
    expect(rig.subtitle()).toBe("");
    expect(rig.device.controls.map((c) => c.id).filter((id) => id.startsWith("blocked-"))).toEqual([]);
  });

  it("pages by five with the service's names, wrapping both ways, and starts again at page 1 when reopened", async () => {
    const blocked = ids(7);
    const rig = await setup(blocked, {"id-1": "阿凱", "id-2": "小美", "id-6": "鼓手"});
    rig.device.open(BLOCKED_PANEL);
    // Until the service answers, every row waits for its name.
    expect(rig.texts().filter((t) => t === "讀取中…")).toHaveLength(5);
    await drain();
    expect(rig.fake.sent.filter((s) => s.cmd === "api.call").map((s) => s.args)).toEqual([{method: "GET", path: "/v1/me/blocks"}]);
    expect(rig.subtitle()).toBe("7 人");
    expect(rig.texts()).toEqual(["阿凱", "解除", "小美", "解除", "id-3", "解除", "id-4", "解除", "id-5", "解除", "◀", "▶", "1 / 2", "返回"]);
    expect(rig.device.controls.filter((c) => c.id.startsWith("unblock:")).map((c) => [c.id, c.y])).toEqual(blocked.slice(0, 5).map((id, i) => [`unblock:${id}`, 30 + 20 * i]));
    rig.press("blocked-prev");
    expect(rig.texts()).toEqual(["鼓手", "解除", "id-7", "解除", "◀", "▶", "2 / 2", "返回"]);
    rig.press("blocked-next");
    expect(rig.texts()[0]).toBe("阿凱");
    rig.press("blocked-next");
    rig.device.close();
    rig.device.open(BLOCKED_PANEL);
    expect(rig.texts()).toContain("1 / 2");
  });

  it("removes a row only once the engine took the unblock, and shows a refusal as the notice", async () => {
    const rig = await setup(ids(6), {"id-6": "鼓手"});
    rig.device.open(BLOCKED_PANEL);
    await drain();
    rig.fake.replies = "held";
    rig.press("unblock:id-2");
    rig.press("unblock:id-2");
    await drain();
    // Sent once, and the row stays while the answer is on its way.
    expect(rig.fake.sent.filter((s) => s.cmd === "block.set").map((s) => s.args)).toEqual([{account_id: "id-2", blocked: false}]);
    expect(rig.texts()).toContain("id-2");
    rig.fake.engine.release();
    await drain();
    expect(rig.store.state!.blocked).toEqual(["id-1", "id-3", "id-4", "id-5", "id-6"]);
    expect(rig.fake.service.blocks.of(rig.fake.service.accountOf(rig.fake.member))).toEqual(["id-1", "id-3", "id-4", "id-5", "id-6"]);
    // Five left: one page, and the sixth moved up onto it with its name.
    expect(rig.texts()).toEqual(["id-1", "解除", "id-3", "解除", "id-4", "解除", "id-5", "解除", "鼓手", "解除", "返回"]);
    expect(rig.subtitle()).toBe("5 人");

    rig.fake.replies = "now";
    rig.fake.engine.on("block.set", () => {
      throw new FakeError("failed", BLOCK_WORDS.noAccount);
    });
    rig.press("unblock:id-3");
    await drain();
    expect(rig.notices).toEqual([BLOCK_WORDS.noAccount]);
    expect(rig.store.state!.blocked).toContain("id-3");
  });

  it("asks for names only in account mode, ignores a failed answer, and drops one for an account no longer signed in", async () => {
    const outside = await setup(["id-1"]);
    outside.fake.setState({mode: null});
    await outside.store.pollState();
    outside.device.open(BLOCKED_PANEL);
    await drain();
    expect(outside.fake.sent.filter((s) => s.cmd === "api.call")).toEqual([]);
    expect(outside.texts()[0]).toBe("讀取中…");

    const failing = await setup(["id-1"], {"id-1": "阿凱"});
    failing.fake.service.on("GET", "/v1/me/blocks", () => {
      throw new FakeError("unreachable", "連不上服務");
    });
    failing.device.open(BLOCKED_PANEL);
    await drain();
    expect([failing.texts()[0], failing.notices]).toEqual(["讀取中…", []]);

    const switched = await setup(["id-1"], {"id-1": "阿凱"});
    switched.fake.replies = "held";
    switched.device.open(BLOCKED_PANEL);
    await drain();
    // Another account signs in before the old one's names arrive.
    switched.fake.replies = "now";
    switched.fake.setState({account: {account_id: "acct-9", character: null, display_name: "別人", gm: false, skin: []}});
    await switched.store.pollState();
    switched.fake.engine.release();
    await drain();
    expect(switched.texts()[0]).toBe("讀取中…");
  });

  it("goes back to the set-up dialog", async () => {
    const rig = await setup([]);
    rig.device.open(BLOCKED_PANEL);
    rig.press("back-setup");
    expect(rig.opened).toEqual(["setup"]);
  });
});
