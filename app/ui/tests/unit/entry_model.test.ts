// The entry dialogs' decisions without the DOM: what a code lookup found, the
// seat view, what "進房" sends per seat, the audio warnings in their order,
// and the seat icons kept in the tree as their art draws them.
import {readFileSync} from "node:fs";
import {describe, expect, it} from "vitest";
import {NETWORK_LABELS} from "../../src/core/network_labels";
import {
  audioWarnings,
  entryInfo,
  entryTitle,
  invitationGone,
  joinArguments,
  lookupOutcome,
  mutedFromStorage,
  newWatch,
  seatView,
  tickWatch,
  type SeatInput,
  type SilenceWatch,
} from "../../src/hall/entry_model";
import type {HallRoom} from "../../src/hall/hall_state";
import {generateSeatIcons, seatIconsModule, SEAT_ICON_ROWS, paintSeatIcon} from "../../tools/seat_icons/art";

describe("the code lookup", () => {
  const other = {id: 7, code: "ABC234", owner_name: "小華"};
  it.each([
    ["an empty list: no such room", {rooms: []}, {kind: "none"}],
    ["the room with the typed code", {rooms: [{id: 3, code: "ZZZ999"}, other]}, {kind: "room", room: other}],
    ["the only room, codeless (a GM's view of a private room)", {rooms: [{id: 9, owner_name: "阿明"}]}, {kind: "room", room: {id: 9, owner_name: "阿明"}}],
    ["the only room with another code: not known", {rooms: [{id: 3, code: "ZZZ999"}]}, {kind: "unknown"}],
    ["two codeless rooms: not known", {rooms: [{id: 3}, {id: 4}]}, {kind: "unknown"}],
    ["a room without an id is no card", {rooms: [{code: "ABC234"}]}, {kind: "unknown"}],
    ["no list", {}, {kind: "unknown"}],
    ["not an object", "oops", {kind: "unknown"}],
  ])("%s", (_name, reply, outcome) => {
    expect(lookupOutcome(reply, "ABC234")).toEqual(outcome);
  });
});

describe("the seat view", () => {
  const base: SeatInput = {card: null, invited: false, invite: false, picked: null, gm: false, typed: "", busy: false, entering: false};
  const card = (fields: Partial<HallRoom>): HallRoom => ({id: 5, ...fields});
  it.each<[string, Partial<SeatInput>, {offered: string[]; seat: string; needsCode?: boolean; canGo?: boolean; full?: boolean; liveNote?: boolean}]>([
    ["a GM with a private room's code: GM preselected", {gm: true, invited: true, card: card({code: "ABC234", public: false})}, {offered: ["gm", "player"], seat: "gm"}],
    ["a GM without the code: no GM seat", {gm: true, card: card({public: false})}, {offered: ["player"], seat: "player", needsCode: true, canGo: false}],
    [
      "a live room with a full stage: audience preselected, the stage full",
      {card: card({code: "ABC234", live: true, people: 4, capacity: 4})},
      {offered: ["player", "audience"], seat: "audience", full: true},
    ],
    ["found by code, full and live: still the audience", {invited: true, card: card({code: "ABC234", live: true, people: 4, capacity: 4})}, {offered: ["player", "audience"], seat: "audience"}],
    ["found by code, room on stage: the player", {invited: true, card: card({code: "ABC234", live: true, people: 2, capacity: 4})}, {offered: ["player", "audience"], seat: "player", liveNote: true}],
    ["front of house for me", {card: card({code: "ABC234", foh_for_me: true, live: true})}, {offered: ["player", "audience", "foh"], seat: "foh"}],
    ["a codeless private card needs six characters", {card: card({}), typed: "ABC23"}, {offered: ["player"], seat: "player", needsCode: true, canGo: false}],
    ["six typed: may go", {card: card({}), typed: "ABC234"}, {offered: ["player"], seat: "player", needsCode: true, canGo: true}],
    ["an invitation: only the player, no code asked", {invite: true, gm: true, card: card({live: true, foh_for_me: true})}, {offered: ["player"], seat: "player", needsCode: false, canGo: true}],
    ["a picked seat no longer offered falls back", {picked: "audience", card: card({code: "ABC234", live: false})}, {offered: ["player"], seat: "player"}],
    ["a picked seat still offered stays", {picked: "player", card: card({code: "ABC234", live: true, people: 5, capacity: 5})}, {offered: ["player", "audience"], seat: "player"}],
    ["busy: may not go", {busy: true, card: card({code: "ABC234"})}, {offered: ["player"], seat: "player", canGo: false}],
    ["the room entry runs: may not go", {entering: true, card: card({code: "ABC234"})}, {offered: ["player"], seat: "player", canGo: false}],
  ])("%s", (_name, input, expected) => {
    const view = seatView({...base, ...input});
    expect(view.offered).toEqual(expected.offered);
    expect(view.seat).toBe(expected.seat);
    for (const key of ["needsCode", "canGo", "full", "liveNote"] as const) {
      if (expected[key] !== undefined) expect(view[key], key).toBe(expected[key]);
    }
    expect(view.playerArea).toBe(view.seat === "player");
  });

  it("names the room and its stage as the card allows", () => {
    expect(entryTitle(null)).toBe("輸入邀請碼進房");
    expect(entryTitle({id: 1, owner_name: "阿明"})).toBe("阿明的空間");
    expect(entryTitle({id: 1, name: "<b>週五</b>", owner_name: "阿明"})).toBe("<b>週五</b>");
    expect(entryInfo({id: 1, owner_name: "阿明"})).toEqual({owner: "房主 阿明", stage: "", live: ""});
    expect(entryInfo({id: 1, owner_name: "阿明", capacity: 4}).stage).toBe("台上 4 人房");
    expect(entryInfo({id: 1, owner_name: "阿明", capacity: 4, people: 2, live: true})).toEqual({owner: "房主 阿明", stage: "台上 2/4", live: "直播中 觀眾 0"});
  });
});

describe("entering", () => {
  const card: HallRoom = {id: 42, code: "ABC234"};
  it.each<[string, HallRoom, string, {invite: boolean; muted: boolean; typed: string}, Record<string, unknown>]>([
    ["an invitation, muted", {id: 42}, "player", {invite: true, muted: true, typed: ""}, {id: 42, seat: "player", muted: true}],
    ["an invitation, not muted", {id: 42}, "player", {invite: true, muted: false, typed: ""}, {id: 42, seat: "player"}],
    ["GM", card, "gm", {invite: false, muted: true, typed: ""}, {code: "ABC234", gm: true}],
    ["player, muted", card, "player", {invite: false, muted: true, typed: "ZZZ999"}, {code: "ABC234", muted: true}],
    ["player of a codeless card: the typed code", {id: 42}, "player", {invite: false, muted: false, typed: "ZZZ999"}, {code: "ZZZ999"}],
    ["audience", card, "audience", {invite: false, muted: true, typed: ""}, {id: 42, seat: "audience"}],
    ["front of house", card, "foh", {invite: false, muted: true, typed: ""}, {id: 42, seat: "foh"}],
  ])("%s", (_name, room, seat, options, args) => {
    expect(joinArguments(room, seat as never, options)).toEqual(args);
  });

  it("counts only a stored 0 as entering unmuted", () => {
    expect([null, "1", "0", "", "off"].map(mutedFromStorage)).toEqual([true, true, false, true, true]);
  });

  it.each([
    [{code: "no_room", message: "x"}, true],
    [{code: "room_closed"}, true],
    [{code: "no_invite"}, true],
    [{code: "wrong_code"}, true],
    [{code: "failed", status: 410}, true],
    [{code: "failed", status: 404}, true],
    [{code: "full"}, false],
    [{code: "failed", message: "太頻繁了"}, false],
    [null, false],
  ])("an invitation's failure %j is gone: %s", (error, gone) => {
    expect(invitationGone(error)).toBe(gone);
  });
});

describe("the audio warnings", () => {
  const ready = {device: "USB Audio", inputs: [1], input_levels: [-70], returns: [], net: "wired"};
  const watching = (start: number | null, heard = false): SilenceWatch => ({start, heard});
  const codes = (state: Record<string, unknown> | null, watch: SilenceWatch = newWatch(), now = 0, platform = "linux", airdrop: string | null = null) =>
    audioWarnings({state, watch, now, platform, airdrop}).map((w) => w.code);

  it.each<[string, Record<string, unknown> | null, string[]]>([
    ["no engine: nothing selected", null, ["no_input"]],
    ["no input device", {...ready, no_input: true}, ["no_input"]],
    ["no inputs chosen", {...ready, inputs: []}, ["no_input"]],
    ["a microphone permission pending says nothing of inputs", {...ready, inputs: [], mic_pending: true}, []],
    ["every chosen input is a return", {...ready, inputs: [1, 2], returns: [1, 2]}, ["no_input"]],
    ["one chosen input is not a return", {...ready, inputs: [1, 2], returns: [2]}, []],
    ["echo paused", {...ready, echo_paused: true}, ["no_input"]],
    ["Wi-Fi after the input line", {...ready, inputs: [], net: "wifi"}, ["no_input", "wifi"]],
  ])("%s", (_name, state, expected) => {
    expect(codes(state)).toEqual(expected);
  });

  it("says which input problem it is, in the order they are checked", () => {
    const text = (state: Record<string, unknown>) => audioWarnings({state, watch: newWatch(), now: 0, platform: "linux", airdrop: null})[0]?.text;
    expect(text({...ready, no_input: true, inputs: []})).toBe("沒有輸入裝置，接上錄音介面或麥克風才聽得到你");
    expect(text({...ready, inputs: [], echo_paused: true})).toMatch(/^還沒選輸入/);
    expect(text({...ready, returns: [1]})).toMatch(/^選到的是回送軌/);
  });

  it("warns of silence only from 5000 ms after the watch began, and never once heard", () => {
    expect(codes(ready, watching(1000), 5999)).toEqual([]);
    expect(codes(ready, watching(1000), 6000)).toEqual(["silent"]);
    expect(codes(ready, watching(1000, true), 60000)).toEqual([]);
    const watch = newWatch();
    tickWatch(watch, 100, -70);
    tickWatch(watch, 200, -50);
    expect(watch).toEqual({start: 100, heard: false});
    tickWatch(watch, 300, -49.9);
    expect(watch.heard).toBe(true);
  });

  it("names the wireless kind with the network labels", () => {
    for (const net of ["wifi", "hotspot", "mobile"] as const) {
      const [warning] = audioWarnings({state: {...ready, net}, watch: newWatch(), now: 0, platform: "linux", airdrop: null});
      expect(warning).toEqual({code: "wifi", text: `你現在用的是${NETWORK_LABELS[net]}，聲音容易斷斷續續。能接網路線的話，接網路線最穩。`});
    }
    expect(codes({...ready, net: "hotspot"})).toEqual(["wifi"]);
    expect(audioWarnings({state: {...ready, net: "hotspot"}, watch: newWatch(), now: 0, platform: "linux", airdrop: null})[0]!.text).toContain("熱點");
    expect(codes({...ready, net: "wired"})).toEqual([]);
  });

  it("warns of AirDrop only on macOS, on a wireless link, with a mode other than Off", () => {
    const silentLong = watching(0);
    expect(codes({...ready, net: "wifi"}, silentLong, 5000, "linux", "Everyone")).toEqual(["silent", "wifi"]);
    expect(codes({...ready, net: "wifi"}, silentLong, 5000, "macos", "Everyone")).toEqual(["silent", "wifi", "airdrop"]);
    expect(codes({...ready, net: "wifi"}, silentLong, 5000, "macos", "Off")).toEqual(["silent", "wifi"]);
    expect(codes({...ready, net: "wired"}, silentLong, 5000, "macos", "Everyone")).toEqual(["silent"]);
    const [, , airdrop] = audioWarnings({state: {...ready, net: "mobile"}, watch: silentLong, now: 5000, platform: "macos", airdrop: "Contacts Only"});
    expect(airdrop!.text).toBe("你的 AirDrop 開著，聲音可能斷斷續續。可能是 AirDrop 在借用 Wi-Fi:到系統設定 → 一般 → AirDrop 與接續互通，設成「均不允許」。");
  });
});

describe("the seat icons", () => {
  it("are what the art draws, as kept in the tree", () => {
    const kept = readFileSync(new URL("../../src/hall/seat_icons_data.ts", import.meta.url), "utf8");
    expect(kept).toBe(seatIconsModule(generateSeatIcons()));
  });

  it("are whole 12 × 12 squares of their palette, and bad art is refused by name", () => {
    for (const rows of Object.values(SEAT_ICON_ROWS)) {
      const raster = paintSeatIcon(rows);
      expect([raster.width, raster.height]).toEqual([12, 12]);
    }
    expect(() => paintSeatIcon(["k".repeat(12)])).toThrow(/12 rows/);
    expect(() => paintSeatIcon(Array(12).fill("Q".repeat(12)))).toThrow(/palette/);
  });
});
