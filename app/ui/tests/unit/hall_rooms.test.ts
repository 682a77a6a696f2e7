import {describe, expect, it} from "vitest";
import {Marquee, readAnnouncements, type Announcement} from "../../src/hall/announce";
import type {HallRoom} from "../../src/hall/hall_state";
import {cardText, HallRooms, type RoomCardText} from "../../src/hall/rooms";
import {LOBBY_BASE, lobbyRooms} from "../fake-host/lobby";

const NOW = Date.UTC(2026, 2, 4, 12, 0, 0);
const at = (ms: number): string => new Date(NOW + ms).toISOString();
const MIN = 60_000;

function state(rooms: unknown, account: string | null = "acct-1", signedIn = account !== null) {
  return {signed_in: signedIn, account: account === null ? null : {account_id: account}, events: {rooms: {rooms}}};
}

describe("card texts", () => {
  const base: HallRoom = {id: 1, owner_name: "小綠", capacity: 4, public: true, code: "M3XW9P", state: "running", closes_at: at(90 * MIN), region: "taiwan"};
  it.each<[string, HallRoom, boolean, Partial<RoomCardText>]>([
    ["a named room", {...base, name: "放克練習"}, false, {title: "放克練習", owner: "房主 小綠", action: "公開"}],
    ["another's unnamed room", base, false, {title: "小綠的空間"}],
    ["an empty name counts as none", {...base, name: ""}, false, {title: "小綠的空間"}],
    ["the own unnamed room", {...base, mine: true}, false, {title: "我的空間", owner: "我開的 · 公開", action: "回到房間", private: false}],
    ["the own private room", {...base, mine: true, public: false, name: "週五爵士即興"}, true, {title: "週五爵士即興", owner: "我開的 · 私人", action: "回到房間", private: false}],
    ["capacity without people", base, false, {capacity: "4 人房"}],
    ["capacity with people", {...base, people: 3}, false, {capacity: "3/4"}],
    ["capacity with no people yet", {...base, people: 0}, false, {capacity: "0/4"}],
    ["starting", {...base, state: "starting"}, false, {time: "準備中"}],
    ["no closing time", {...base, closes_at: undefined}, false, {time: "準備中"}],
    ["an unreadable closing time", {...base, closes_at: "soon"}, false, {time: "準備中"}],
    ["a closing time that is no text", {...base, closes_at: 12345 as unknown as string}, false, {time: "準備中"}],
    ["closing in 59 s", {...base, closes_at: at(59_000)}, false, {time: "距離結束 0 分"}],
    ["closed a minute ago", {...base, closes_at: at(-MIN)}, false, {time: "距離結束 0 分"}],
    ["closing in 61 min", {...base, closes_at: at(61 * MIN)}, false, {time: "距離結束 1 小時 1 分"}],
    ["closing in 120 min", {...base, closes_at: at(120 * MIN)}, false, {time: "距離結束 2 小時"}],
    ["closing in 45 min 30 s", {...base, closes_at: at(45.5 * MIN)}, false, {time: "距離結束 45 分"}],
    ["hongkong", {...base, region: "hongkong"}, false, {region: "香港"}],
    ["tokyo", {...base, region: "tokyo"}, false, {region: "東京"}],
    ["osaka", {...base, region: "osaka"}, false, {region: "大阪"}],
    ["an unknown region", {...base, region: "seoul"}, false, {region: ""}],
    ["an inherited name is no region", {...base, region: "toString"}, false, {region: ""}],
    ["a private room", {...base, public: false, code: undefined}, false, {action: "需要邀請碼", private: false}],
    ["a private room seen by a GM", {...base, public: false, code: undefined}, true, {action: "GM 進房", private: true}],
    ["a public room seen by a GM", base, true, {action: "GM 進房", private: false}],
    ["picked as front of house", {...base, foh_for_me: true}, false, {foh: true}],
    ["live with listeners", {...base, live: true, audience: 12}, false, {listeners: "觀眾 12"}],
    ["live without a count", {...base, live: true}, false, {listeners: "觀眾 0"}],
    ["not live", {...base, audience: 12}, false, {listeners: ""}],
  ])("%s", (_name, room, gm, expected) => {
    expect(cardText(room, {gm, now: NOW})).toMatchObject(expected);
  });
});

describe("the room list", () => {
  const rooms = lobbyRooms(25, NOW) as unknown as HallRoom[];

  it("pages 25 rooms in three, the own room first and one room on the last page", () => {
    const model = new HallRooms();
    model.refresh(state(rooms));
    const first = model.view({gm: false, now: NOW});
    expect([first.pages, first.total, first.rooms.length, first.rooms[0]!.mine]).toEqual([3, 25, 12, true]);
    expect(first.pagination).toBe("0/3/25");
    expect(model.goTo(2)).toBe(true);
    const last = model.view({gm: false, now: NOW});
    expect(last.rooms.map((r) => r.id)).toEqual([125]);
    expect(model.goTo(7)).toBe(false);
    expect(model.goTo("x")).toBe(true);
    expect(model.page).toBe(0);
  });

  it("puts own rooms first, each group in the service's order", () => {
    const model = new HallRooms();
    model.refresh(state([{id: 1}, {id: 2, mine: true}, {id: 3}, {id: 4, mine: true}]));
    expect(model.view({gm: false, now: NOW}).rooms.map((r) => r.id)).toEqual([2, 4, 1, 3]);
  });

  it("keeps a closed room hidden while the service lists it, and forgets it once the list drops it", () => {
    const model = new HallRooms();
    model.refresh(state(rooms.slice(0, 3)));
    model.forget(102);
    expect(model.list!.map((r) => r.id)).toEqual([101, 103]);
    model.refresh(state(rooms.slice(0, 3)));
    expect(model.list!.map((r) => r.id)).toEqual([101, 103]);
    model.refresh(state([rooms[0], rooms[2]]));
    expect(model.closed.size).toBe(0);
    // A room of that id that comes back later is a room to show.
    model.refresh(state(rooms.slice(0, 3)));
    expect(model.list!.map((r) => r.id)).toEqual([101, 102, 103]);
  });

  it("empties the list and returns to page 1 for another account, and for a sign-out", () => {
    const model = new HallRooms();
    expect(model.refresh(state(rooms))).toBe(false);
    model.goTo(2);
    model.forget(101);
    model.newFrontOfHouse();
    expect(model.refresh(state(undefined, "acct-2"))).toBe(true);
    expect([model.list, model.page, model.closed.size, model.fohIds, model.owner]).toEqual([[], 0, 0, null, "acct-2"]);
    expect(model.refresh(state(rooms, "acct-2"))).toBe(false);
    expect(model.refresh({...state(rooms, "acct-2"), signed_in: false})).toBe(true);
    expect(model.owner).toBe(null);
  });

  it("keeps the old list when the state holds no list, and skips entries that are no rooms", () => {
    const model = new HallRooms();
    model.refresh(state(rooms.slice(0, 2)));
    for (const value of [undefined, null, {rooms: 3}, "rooms"]) {
      model.refresh(state(value));
      expect(model.list!.length).toBe(2);
    }
    model.refresh({signed_in: true, account: {account_id: "acct-1"}, events: {}});
    expect(model.list!.length).toBe(2);
    model.refresh(state([null, 7, {name: "no id"}, {id: "9"}, {id: 9}]));
    expect(model.list!.map((r) => r.id)).toEqual([9]);
  });

  it("changes the signature with what a card shows, and only then", () => {
    const model = new HallRooms();
    const sig = (list: unknown[], gm = false, now = NOW) => {
      model.refresh(state(list));
      return model.view({gm, now}).sig;
    };
    const copy = () => JSON.parse(JSON.stringify(rooms)) as HallRoom[];
    const first = sig(copy());
    expect(sig(copy())).toBe(first);
    const changes: Array<(r: HallRoom[]) => void> = [
      (r) => (r[3]!.people = 4),
      (r) => (r[3]!.scene = {theme_id: "theme.neon-night"}),
      (r) => (r[3]!.code = undefined),
      (r) => (r[3]!.foh_for_me = false),
      (r) => r.splice(20, 1),
    ];
    changes.forEach((change, i) => {
      const list = copy();
      change(list);
      expect(sig(list), `change ${i}`).not.toBe(first);
    });
    expect(sig(copy(), true)).not.toBe(first);
    // A room on page 2 is not on the page shown.
    const later = copy();
    later[20]!.people = 1;
    expect(sig(later)).toBe(first);
    expect(sig(copy(), false, NOW + 60 * MIN)).not.toBe(first);
  });
});

describe("front-of-house picks", () => {
  const flagged = (ids: number[]) => state([1, 2, 3, 4].map((id) => ({id, foh_for_me: ids.includes(id)})));

  it("counts every flagged room new at the first look, then only rooms newly flagged", () => {
    const model = new HallRooms();
    expect(model.newFrontOfHouse()).toEqual([]);
    model.refresh(flagged([2]));
    expect(model.newFrontOfHouse().map((r) => r.id)).toEqual([2]);
    model.refresh(flagged([2, 3, 4]));
    expect(model.newFrontOfHouse().map((r) => r.id)).toEqual([3, 4]);
    model.refresh(flagged([2, 3, 4]));
    expect(model.newFrontOfHouse()).toEqual([]);
    // A flag that goes and comes back is a new pick.
    model.refresh(flagged([3, 4]));
    model.newFrontOfHouse();
    model.refresh(flagged([2, 3, 4]));
    expect(model.newFrontOfHouse().map((r) => r.id)).toEqual([2]);
  });
});

describe("the announcement marquee", () => {
  const items: Announcement[] = [
    {id: "a1", text: "一二三四五"},
    {id: "a2", text: "六七"},
  ];

  it("reads only entries with a text that is not blank", () => {
    expect(readAnnouncements([{id: "a", text: "升級"}, {id: "b", text: "  "}, {id: 3, text: "x"}, {text: "無 id"}, null, "y", {id: "c"}])).toEqual([
      {id: "a", text: "升級"},
      {id: "3", text: "x"},
      {id: "#3", text: "無 id"},
    ]);
    expect(readAnnouncements({announcements: []})).toEqual([]);
  });

  it("moves the text from the right edge at 60 units a second, then takes the next item", () => {
    const m = new Marquee();
    m.boxWidth = 300;
    const first = m.frame(items, 1000)!;
    expect([first.item.id, first.offset, first.entered]).toEqual(["a1", 300, true]);
    m.textWidth = 90;
    expect(m.frame(items, 1500)!.offset).toBe(270);
    expect(m.frame(items, 1900)!.offset).toBe(246);
    // Box 300 + text 90 = 390 units: 6.5 s.
    for (let t = 2300; t < 7500; t += 400) expect(m.frame(items, t)!.item.id).toBe("a1");
    const next = m.frame(items, 7500)!;
    expect([next.item.id, next.offset, next.entered]).toEqual(["a2", 300, true]);
  });

  it("counts 18 units a character while the text is not measured, 600 while the box is not", () => {
    const m = new Marquee();
    m.frame(items, 0);
    // 600 + 5 × 18 = 690 units: 11.5 s.
    for (let t = 400; t < 11_500; t += 400) expect(m.frame(items, t)!.item.id).toBe("a1");
    expect(m.frame(items, 11_500)!.item.id).toBe("a2");
  });

  it("goes on where it stopped after a pause of more than 500 ms", () => {
    const m = new Marquee();
    m.boxWidth = 300;
    m.frame(items, 0);
    expect(m.frame(items, 100)!.offset).toBe(294);
    expect(m.frame(items, 700)!.offset).toBe(294);
    expect(m.frame(items, 800)!.offset).toBe(288);
    // A gap of 500 ms is no pause.
    expect(m.frame(items, 1300)!.offset).toBe(258);
  });

  it("keeps the current item while its id and text stay, restarts when its text changes", () => {
    const m = new Marquee();
    m.boxWidth = 300;
    m.frame(items, 0);
    expect(m.frame([{id: "a0", text: "新"}, ...items], 400)!).toMatchObject({item: {id: "a1"}, offset: 276, entered: false});
    expect(m.frame([{id: "a0", text: "新"}, {id: "a1", text: "改了"}], 800)!).toMatchObject({item: {id: "a1", text: "改了"}, offset: 300, entered: true});
    expect(m.frame([], 2100)).toBe(null);
    expect(m.item).toBe(null);
  });
});

it("the fixture's times count from the base the lobby is written against", () => {
  const shifted = lobbyRooms(1, LOBBY_BASE + 3_600_000)[0] as {closes_at: string};
  expect(shifted.closes_at).toBe("2026-03-04T14:35:00Z");
});
