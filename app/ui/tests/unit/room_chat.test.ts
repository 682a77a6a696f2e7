import {describe, expect, it} from "vitest";
import {
  BubbleModel,
  TabSettle,
  badgeCount,
  bubbleLife,
  chatRows,
  liveNoteFor,
  lobbyTabLabel,
  readLines,
  readPending,
  retryNonce,
  roomKey,
  tabBadge,
  type RowsInput,
} from "../../src/social/room_chat";
import {BUBBLE_FILL, BUBBLE_OUTLINE, BubbleCache, CACHE_MAX, MARGIN, TAIL_ROOM, bubbleGeometry, bubblePicture, textScale} from "../../src/social/bubbles";

// The room chat's models: rows, the listener's notice, bubbles and their
// geometry and picture, the tabs' badge and the lobby list's settling.

const lines = (value: unknown) => readLines(value);

describe("room key", () => {
  it.each([
    [{prototype: true, live: false, room: "", roomId: null}, "local"],
    [{prototype: false, live: true, room: "ABC123", roomId: 7}, "ABC123"],
    [{prototype: false, live: true, room: "", roomId: 7}, "#7"],
    [{prototype: false, live: true, room: null, roomId: null}, ""],
    [{prototype: false, live: false, room: "ABC123", roomId: 7}, ""],
  ])("%o is %j", (input, key) => {
    expect(roomKey(input)).toBe(key);
  });
});

describe("chat rows", () => {
  const base = (extra: Partial<RowsInput> = {}): RowsInput => ({
    key: "R",
    live: true,
    lines: [],
    pending: [],
    you: 4,
    ownName: "Me",
    ownBadge: null,
    badgeOf: (account) => (account === "lit" ? {item: "badge.solid", lit: true} : null),
    note: null,
    ...extra,
  });

  it("reads the engine's lines: own by mine or by id, missing seq and name, seats, badges", () => {
    const rows = chatRows(
      base({
        lines: lines([
          {seq: 1, from: 4, name: "A", text: "by id", mine: false, account: "a", said_at: "2026-12-18T10:00:00Z"},
          {seq: 2, from: 9, name: "B", text: "by mine", mine: true, account: "b"},
          {from: 5, text: "no seq or name", account: "lit", seat: "audience"},
          {seq: 4, from: 6, name: "D", text: "player", seat: "player", account: "d"},
          {seq: 5, from: "me", name: "P", text: "prototype me"},
          "not a line",
          {seq: 6, from: 6, name: "E"},
        ]),
      }),
    );
    expect(rows.map((r) => [r.key, r.name, r.me, r.seat ?? null, r.badge ?? null])).toEqual([
      ["R:s1", "A", true, null, null],
      ["R:s2", "B", true, null, null],
      ["R:s2", "?", false, "audience", {item: "badge.solid", lit: true}],
      ["R:s4", "D", false, null, null],
      ["R:s5", "P", true, null, null],
    ]);
    expect(rows[0]?.account).toBe("a");
  });

  it("keys a line without seq by its index, and leaves accounts out of the prototype's rows", () => {
    const rows = chatRows(base({live: false, lines: lines([{seq: 7, from: "me", name: "P", text: "x"}, {from: "me", text: "y", account: "z"}])}));
    expect(rows.map((r) => r.key)).toEqual(["R:s7", "R:s1"]);
    expect(rows.every((r) => r.account === undefined)).toBe(true);
  });

  it("adds pending and failed lines with their notes and the own badge", () => {
    const rows = chatRows(base({ownBadge: {lit: true}, pending: readPending([{nonce: 3, text: "wait", failed: false}, {nonce: 4, text: "lost", failed: true}, {text: "no nonce"}])}));
    expect(rows.map((r) => [r.key, r.name, r.state, r.note, r.me, r.badge])).toEqual([
      ["R:p3", "Me", "pending", "傳送中…", true, {lit: true}],
      ["R:p4", "Me", "failed", "沒送出(點一下重送)", true, {lit: true}],
    ]);
    expect(retryNonce("R:p4", "R", readPending([{nonce: 4, text: "lost", failed: true}]))).toBe(4);
    expect(retryNonce("R:p3", "R", readPending([{nonce: 3, text: "wait", failed: false}]))).toBeNull();
    expect(retryNonce("OTHER:p4", "R", readPending([{nonce: 4, text: "lost", failed: true}]))).toBeNull();
  });

  it("puts the listener's notice once, after the lines there on first viewing as audience", () => {
    const first = lines([{seq: 1, from: 2, name: "A", text: "a"}, {seq: 2, from: 2, name: "A", text: "b"}]);
    const note = liveNoteFor(null, "R", first);
    expect(note).toEqual({room: "R", after: 2});
    // Later lines come after it; the note keeps its place.
    const later = lines([...first.map((l) => ({...l})), {seq: 3, from: 2, name: "A", text: "c"}]);
    expect(liveNoteFor(note, "R", later)).toBe(note);
    const texts = chatRows(base({lines: later, note})).map((r) => r.state || r.text);
    expect(texts).toEqual(["a", "b", "system", "c"]);
    expect(chatRows(base({lines: first, note})).map((r) => r.state || r.text)).toEqual(["a", "b", "system"]);
    expect(chatRows(base({lines: [], note: liveNoteFor(null, "R", [])})).map((r) => r.state)).toEqual(["system"]);
    // Another room starts again.
    expect(liveNoteFor(note, "S", later)).toEqual({room: "S", after: 3});
  });
});

describe("bubbles", () => {
  const line = (seq: number, from: number, text = "hello", mine = false) => ({seq, from, name: "n", text, mine, account: "a", said_at: null, seat: null});
  const old = Array.from({length: 20}, (_, i) => line(i + 1, 2));

  it("makes none for lines there on entry or in the first 3 s, one after", () => {
    const m = new BubbleModel();
    m.step({key: "R", live: true, lines: old, you: 1, now: 0});
    expect(m.bubbles.size).toBe(0);
    m.step({key: "R", live: true, lines: [...old, line(21, 2)], you: 1, now: 2000});
    expect(m.bubbles.size).toBe(0);
    m.step({key: "R", live: true, lines: [...old, line(21, 2), line(22, 3, "late")], you: 1, now: 3500});
    expect([...m.bubbles.keys()]).toEqual(["3"]);
    expect(m.bubbleOf("3", 3500)?.text).toBe("late");
  });

  it.each([
    ["x".repeat(60), 12000],
    ["x".repeat(10), 5500],
    ["😀".repeat(10), 5500],
  ])("a line of %j lives %d ms", (text, ms) => {
    expect(bubbleLife(text)).toBe(ms);
    const m = new BubbleModel();
    m.step({key: "R", live: false, lines: [], you: 1, now: 0});
    m.step({key: "R", live: false, lines: [line(1, 2, text)], you: 1, now: 100});
    expect(m.bubbleOf("2", 100 + ms - 1)).not.toBeNull();
    expect(m.bubbleOf("2", 100 + ms)).toBeNull();
    expect(m.bubbles.size).toBe(0);
  });

  it("replaces a speaker's bubble, keys own lines as me, skips speakers not in the room, resets per room", () => {
    const m = new BubbleModel();
    m.step({key: "R", live: false, lines: [], you: 1, now: 0});
    m.step({key: "R", live: false, lines: [line(1, 2, "first"), line(2, 1, "mine by id"), line(3, 0, "gone"), line(4, 7, "own", true)], you: 1, now: 10});
    m.step({key: "R", live: false, lines: [line(1, 2, "first"), line(5, 2, "second")], you: 1, now: 20});
    expect(Object.fromEntries([...m.bubbles].map(([k, b]) => [k, b.text]))).toEqual({2: "second", me: "own"});
    m.step({key: "S", live: true, lines: [line(9, 2)], you: 1, now: 30});
    expect(m.bubbles.size).toBe(0);
    expect(m.lastSeq).toBe(9);
  });
});

describe("bubble geometry", () => {
  // Every character 6 units wide at scale 1; the wrap cuts at the width.
  const measure = (t: string, s: number): number => Array.from(t).length * 6 * s;
  const wrap = (t: string, width: number, s: number): string[] => {
    const per = Math.max(1, Math.floor(width / (6 * s)));
    const chars = Array.from(t);
    const out: string[] = [];
    for (let i = 0; i < chars.length; i += per) out.push(chars.slice(i, i + per).join(""));
    return out;
  };
  const shorten = (t: string, width: number, s: number): string => (measure(t, s) <= width ? t : `${Array.from(t).slice(0, Math.floor(width / (6 * s)) - 1).join("")}…`);
  const geo = (extra: {text?: string; headTop?: number; x?: number; labelled?: boolean; g?: number}) =>
    bubbleGeometry({text: "hello", g: 1, x: 300, headTop: 200, feet: 250, labelled: false, width: 768, measure, wrap, shorten, ...extra});

  it.each([
    [1, 1],
    [1.5, 4 / 3],
    [2, 1.5],
    [3, 4 / 3],
  ])("text scale at display scale %d is %d", (g, d) => {
    expect(textScale(g)).toBeCloseTo(d, 9);
  });

  it.each([
    // head top, labelled, below, body top
    [200, false, false, 200 - 25 + 7 - 26 - 25],
    [200, true, false, 200 - 40 + 7 - 26 - 25],
    // The last head that leaves room above, and the first that does not.
    [88, false, false, 88 - 25 + 7 - 26 - 25],
    [87, false, true, 250 + 26 - 4],
    [102, true, true, 250 + 26 - 4],
  ])("head at %d (labelled %s): below %s, top %d", (headTop, labelled, below, top) => {
    const g = geo({headTop, labelled});
    expect([g.h, g.below, g.top]).toEqual([25, below, top]);
    expect(g.picY).toBe(top - MARGIN - (below ? TAIL_ROOM : 0));
  });

  it("sizes to the widest line, keeps three lines with an ellipsis, and stays inside the frame", () => {
    const g = geo({text: "y".repeat(200)});
    expect(g.lines).toHaveLength(3);
    expect(g.lines[2]?.endsWith("…")).toBe(true);
    expect(g.w).toBe(28 * 6 + 18);
    expect(g.h).toBe(3 * 15 + 10);
    expect(geo({x: 5}).left).toBe(21);
    expect(geo({x: 760}).left).toBe(768 - geo({}).w - 21);
    expect(geo({x: 300}).left).toBe(296);
    expect(geo({x: 300}).tail).toBe(4);
  });
});

describe("bubble picture", () => {
  it.each([false, true])("fills the body, outlines the edge and puts the tail on its side (below: %s)", (below) => {
    const w = 60;
    const h = 25;
    const r = bubblePicture(w, h, 20, below);
    const oy = MARGIN + (below ? TAIL_ROOM : 0);
    expect([r.width, r.height]).toEqual([w + 34, h + 34 + 26]);
    expect(r.hexAt(MARGIN + w / 2, oy + Math.floor(h / 2))).toBe(BUBBLE_FILL);
    // Far corners stay clear.
    expect(r.hexAt(0, 0)).toBe("");
    expect(r.hexAt(r.width - 1, r.height - 1)).toBe("");
    // The tail's big dot: filled at its centre, outlined just past its edge.
    const ty = below ? oy - 19 : oy + h + 16;
    expect(r.hexAt(MARGIN + 24, ty)).toBe(BUBBLE_FILL);
    expect(r.hexAt(MARGIN + 24 + 4, ty)).toBe(BUBBLE_OUTLINE);
    expect(r.hexAt(MARGIN + 24 + 7, ty)).toBe("");
    // Nothing of a tail on the other side.
    const other = below ? oy + h + 20 : oy - 20;
    expect(r.hexAt(MARGIN + 24, other)).toBe("");
    // An outline runs all round.
    let outline = 0;
    for (let y = 0; y < r.height; y++) for (let x = 0; x < r.width; x++) if (r.hexAt(x, y) === BUBBLE_OUTLINE) outline++;
    expect(outline).toBeGreaterThan(100);
  });

  it("draws the shine inside the left bump", () => {
    const r = bubblePicture(80, 40, 30, false);
    // 180° at distance radius − 4 from the side bump's centre (1, 21).
    const side = Math.min(12, 40 / 2 + 3);
    expect(r.hexAt(MARGIN + 1 - (side - 4), MARGIN + 21)).toBe(BUBBLE_OUTLINE);
  });

  it("keeps at most 60 pictures", () => {
    let made = 0;
    const cache = new BubbleCache(() => ++made);
    for (let i = 0; i < 61; i++) cache.get(20 + i, 25, 4, false);
    expect(cache.size).toBeLessThanOrEqual(CACHE_MAX);
    expect(cache.get(80, 25, 4, false)).toBe(61);
    expect(made).toBe(61);
  });
});

describe("chat tabs", () => {
  it.each([
    [3, "room", true, {kind: "mention", n: 3}, "大廳,3 則提到你的訊息"],
    [150, "lobby", false, {kind: "mention", n: 150}, "大廳,150 則提到你的訊息"],
    [0, "room", true, {kind: "new"}, "大廳,有新訊息"],
    [0, "lobby", true, null, "大廳"],
    [0, "room", false, null, "大廳"],
  ] as const)("%d mentions in the %s tab, news %s", (n, tab, news, badge, label) => {
    expect(tabBadge(n, tab, news)).toEqual(badge);
    expect(lobbyTabLabel(tabBadge(n, tab, news))).toBe(label);
  });

  it.each([
    [1, "1"],
    [99, "99"],
    [100, "99+"],
    [150, "99+"],
  ])("count %d reads %s", (n, text) => {
    expect(badgeCount(n)).toBe(text);
  });

  it("keeps the anchor in view for 10 frames while the height changes, then follows the bottom when stuck", () => {
    const s = new TabSettle();
    s.enter("L:s5");
    const acts = [100, 100, 140, 140, 180, 180, 180, 180, 180, 180, 180].map((height) => s.frame(height, true));
    expect(acts).toEqual(["anchor", null, "anchor", null, "anchor", null, null, null, null, "bottom", "bottom"]);
    expect(s.anchor).toBeNull();
    s.enter(null);
    expect(s.frame(100, true)).toBe("bottom");
    expect(s.frame(100, false)).toBeNull();
  });
});
