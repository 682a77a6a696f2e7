// @vitest-environment jsdom
import {afterEach, describe, expect, it, vi} from "vitest";
import {createListView, listItems, mentionPieces, statusText, timeText, type ListLine, type ListViewOptions} from "../../src/social/list_view";
import {attachMentionMenu, collectMentions, insertMention, mentionQuery, pickCandidates, type MentionCandidate} from "../../src/social/mention_menu";
import {CHIME_TAG, createChime} from "../../src/social/chime";

// The message list view, the "@" menu and the mention chime, on jsdom.
// Times are read in America/Los_Angeles (the suite runs with that TZ).

afterEach(() => {
  document.body.innerHTML = "";
});

const WALL = Date.parse("2026-12-18T12:00:00-08:00");
const HOSTILE = `<img src=x onerror="window.__hit=1">`;

describe("time text", () => {
  it.each([
    ["2026-12-18T09:05:00-08:00", "09:05"],
    ["2026-12-18T00:00:00-08:00", "00:00"],
    // The same UTC day but yesterday here.
    ["2026-12-18T07:30:00Z", "12/17 23:30"],
    ["2026-01-02T13:04:00-08:00", "1/2 13:04"],
    [Date.parse("2026-12-18T11:59:00-08:00"), "11:59"],
    ["", ""],
    ["not a time", ""],
    [null, ""],
    [Number.NaN, ""],
  ])("%s reads %s", (value, expected) => {
    expect(timeText(value, WALL)).toBe(expected);
  });
});

describe("status line and time stamps", () => {
  it.each([
    [{loaded: false, more: false, error: ""}, 0, "載入中…"],
    [{loaded: false, more: false, error: "讀不到"}, 0, "讀不到"],
    [{loaded: true, more: true, error: ""}, 3, "往上捲看更早的"],
    [{loaded: true, more: true, error: "壞了"}, 3, "壞了"],
    [{loaded: true, more: false, error: ""}, 0, "還沒有人說話"],
    [{loaded: true, more: false, error: ""}, 2, ""],
  ])("%o with %d lines: %j", (status, count, expected) => {
    expect(statusText(status, count, "還沒有人說話")).toBe(expected);
  });

  it("puts a stamp on the first timed line and after gaps above 5 minutes only", () => {
    const at = (min: number): string => new Date(WALL - 60 * 60_000 + min * 60_000).toISOString();
    const lines: ListLine[] = [
      {key: "a", text: "no time", me: false, state: ""},
      {key: "b", text: "x", me: false, state: "", said_at: at(0)},
      {key: "c", text: "x", me: false, state: "", said_at: at(5)},
      {key: "d", text: "x", me: false, state: "", said_at: at(11)},
      {key: "e", text: "pending", me: true, state: "pending"},
      {key: "f", text: "x", me: false, state: "", said_at: at(16)},
    ];
    const kinds = listItems(lines, "gap", WALL).map((i) => (i.kind === "stamp" ? `[${i.text}]` : i.line.key));
    expect(kinds).toEqual(["a", "[11:00]", "b", "c", "[11:11]", "d", "e", "f"]);
    expect(listItems(lines, "each", WALL).every((i) => i.kind === "line")).toBe(true);
  });
});

describe("mention highlights", () => {
  it.each([
    ["hi @Ann and @Annabel", ["Ann", "Annabel"], ["hi ", "@Ann", " and ", "@Annabel"]],
    ["@Bob@Bob", ["Bob"], ["@Bob", "@Bob"]],
    ["mail a@Bobby", ["Bob"], ["mail a", "@Bob", "by"]],
    ["no names", [], ["no names"]],
    ["@ alone", ["Bob"], ["@ alone"]],
  ])("%s", (text, names, pieces) => {
    const cut = mentionPieces(text, names);
    expect(cut.map((p) => p.text)).toEqual(pieces);
    expect(cut.map((p) => p.text).join("")).toBe(text);
    expect(cut.filter((p) => p.at).every((p) => p.text.startsWith("@"))).toBe(true);
  });
});

function line(seq: number, extra: Partial<ListLine> = {}): ListLine {
  return {key: `r:s${seq}`, text: `line ${seq}`, me: false, state: "", name: `n${seq}`, account: `acc${seq}`, seq, said_at: WALL - (100 - seq) * 1000, ...extra};
}

const LOADED = {loaded: true, more: false, error: ""};

function view(options: Partial<ListViewOptions> = {}) {
  const el = document.createElement("div");
  document.body.append(el);
  const list = createListView(el, {look: "lines", time: "tip", empty: "還沒有人說話", wall: () => WALL, ...options});
  return {el, list};
}

describe("message list view", () => {
  it("keeps the elements of unchanged lines and redraws only on change", () => {
    const {el, list} = view();
    const lines = [line(1), line(2), line(3)];
    expect(list.render(lines, LOADED)).toBe(true);
    const [e1, e2, e3] = [1, 2, 3].map((s) => list.lineElement(`r:s${s}`));
    expect(list.render([...lines], LOADED)).toBe(false);
    // Older lines on top, one line changed, a new one at the end.
    const next = [line(0), line(1), {...line(2), text: "edited"}, line(3), line(4)];
    expect(list.render(next, LOADED, false, true)).toBe(true);
    expect(list.lineElement("r:s1")).toBe(e1);
    expect(list.lineElement("r:s3")).toBe(e3);
    expect(list.lineElement("r:s2")).not.toBe(e2);
    expect(e2?.isConnected).toBe(false);
    const order = Array.from(el.querySelectorAll(".lc-line")).map((e) => e.getAttribute("data-key"));
    expect(order).toEqual(["r:s0", "r:s1", "r:s2", "r:s3", "r:s4"]);
  });

  it("keeps the view steady after a prepend and sticks to the bottom within 8 px", () => {
    const {el, list} = view();
    Object.defineProperty(el, "scrollHeight", {get: () => el.querySelectorAll(".lc-line").length * 300});
    Object.defineProperty(el, "clientHeight", {get: () => 100});
    list.render([line(5)], LOADED);
    el.scrollTop = 40; // read somewhere in the middle
    list.render([line(4), line(5)], LOADED, false, true);
    expect(el.scrollTop).toBe(340);
    el.scrollTop = 600 - 100 - 8; // within 8 px of the bottom
    list.render([line(4), line(5), line(6)], LOADED);
    expect(el.scrollTop).toBe(900);
    el.scrollTop = 100;
    list.render([line(4), line(5), line(6), line(7)], LOADED);
    expect(el.scrollTop).toBe(100);
  });

  it("asks for older lines within 4 px of the top", () => {
    const older = vi.fn();
    const {el} = view({older});
    for (const [top, calls] of [[10, 0], [5, 0], [4, 1], [0, 2]] as const) {
      el.scrollTop = top;
      el.dispatchEvent(new Event("scroll"));
      expect(older).toHaveBeenCalledTimes(calls);
    }
  });

  it("draws classes, quotes, names, notes and times by the list's options", () => {
    const pick = vi.fn();
    const jump = vi.fn();
    const card = vi.fn();
    const retry = vi.fn();
    const {el, list} = view({time: "each", reply: {pick, jump}, card, retry, lamp: (b, doc) => (b ? doc.createElement("i") : null)});
    list.render(
      [
        line(1, {seat: "audience", mention: true, mentions: ["me"], text: "yo @me", quote: {name: "Q", text: "quoted", seq: 9}, badge: {lit: true}, said_at: "2026-12-18T10:02:00-08:00"}),
        line(2, {quote: "hidden"}),
        {key: "r:p7", text: "wait", me: true, state: "pending", note: "傳送中…", name: "Me"},
        {key: "r:p8", text: "lost", me: true, state: "failed", note: "沒送出(點一下重送)", name: "Me"},
        {key: "sys", text: "公開", me: false, state: "system"},
      ],
      LOADED,
    );
    const [a, b, p, f, s] = Array.from(el.querySelectorAll<HTMLElement>(".lc-line")) as [HTMLElement, HTMLElement, HTMLElement, HTMLElement, HTMLElement];
    expect(a.className).toBe("lc-line them seat-audience mention has-quote");
    expect(a.querySelector(".lc-at")?.textContent).toBe("@me");
    expect(a.querySelector("i")).not.toBeNull();
    expect(a.querySelector(".lc-time")?.textContent).toBe("10:02");
    expect(a.querySelector(".lc-reply")?.getAttribute("aria-label")).toBe("回覆 n1");
    expect(b.querySelector(".lc-quote")?.textContent).toBe("回覆一則看不到的訊息");
    expect(p.className).toBe("lc-line me pending");
    expect(p.querySelector(".lc-name")?.tagName).toBe("SPAN");
    expect(p.querySelector(".lc-reply")).toBeNull();
    expect(p.querySelector(".lc-note")?.textContent).toBe("傳送中…");
    expect(f.querySelector(".lc-time")).toBeNull();
    expect(s.querySelector(".lc-name")).toBeNull();
    expect(s.className).toBe("lc-line them system");

    (a.querySelector(".lc-name") as HTMLElement).click();
    (a.querySelector(".lc-reply") as HTMLElement).click();
    (a.querySelector(".lc-quote") as HTMLElement).click();
    p.click();
    f.click();
    expect(card).toHaveBeenCalledWith("acc1", "n1");
    expect(pick).toHaveBeenCalledWith(1);
    expect(jump).toHaveBeenCalledWith(9);
    expect(retry.mock.calls).toEqual([["r:p8"]]);
  });

  it("leaves replies, mentions and quote buttons out of a list without replies; time as a tooltip", () => {
    const {el, list} = view();
    list.render([line(1, {mention: true, mentions: ["me"], text: "@me", said_at: "2026-12-18T10:02:00-08:00"})], LOADED);
    const a = el.querySelector<HTMLElement>(".lc-line");
    expect(a?.className).toBe("lc-line them");
    expect(a?.querySelector(".lc-at, .lc-reply, .lc-time")).toBeNull();
    expect(a?.getAttribute("title")).toBe("10:02");
  });

  it("draws the bubbles look for messages", () => {
    const {el, list} = view({look: "bubbles", time: "gap"});
    list.render([line(1, {me: true}), {key: "p1", text: "x", me: true, state: "failed", note: "沒送出"}], LOADED);
    expect(Array.from(el.querySelectorAll(".dm-line")).map((e) => e.className)).toEqual(["dm-line me", "dm-line me failed"]);
    expect(el.querySelectorAll(".dm-stamp")).toHaveLength(1);
  });

  it("shows the status text and the empty text", () => {
    const {el, list} = view();
    list.render([], {loaded: false, more: false, error: ""});
    expect(el.querySelector(".lc-status")?.textContent).toBe("載入中…");
    list.render([], LOADED);
    expect(el.querySelector(".lc-status")?.textContent).toBe("還沒有人說話");
    list.render([line(1)], LOADED);
    expect(el.querySelector<HTMLElement>(".lc-status")?.hidden).toBe(true);
  });

  it("keeps names, texts, quotes and mentions from peers as text", () => {
    const {el, list} = view({time: "each", reply: {pick: () => undefined, jump: () => undefined}});
    list.render([line(1, {name: HOSTILE, text: `${HOSTILE} @${HOSTILE}`, mentions: [HOSTILE], quote: {name: HOSTILE, text: HOSTILE, seq: 1}})], LOADED);
    expect(el.querySelector("img")).toBeNull();
    expect(el.querySelector(".lc-at")?.textContent).toBe(`@${HOSTILE}`);
    expect(el.querySelector(".lc-name")?.textContent).toBe(HOSTILE);
    expect((window as unknown as {__hit?: number}).__hit).toBeUndefined();
  });
});

describe("mention menu: matching and editing", () => {
  const people: MentionCandidate[] = ["Anna", "Bob", "bobby", "Rob", "Zed"].map((name, i) => ({account_id: `a${i}`, name}));

  it.each([
    ["hi @bo", {at: 3, query: "bo"}],
    ["@", {at: 0, query: ""}],
    ["@Bo b", null],
    ["a@b@c", {at: 3, query: "c"}],
    ["none", null],
  ])("query of %j", (before, expected) => {
    expect(mentionQuery(before)).toEqual(expected);
  });

  it.each([
    ["bo", ["Bob", "bobby"]],
    ["ob", ["Bob", "bobby", "Rob"]],
    ["b", ["Bob", "bobby", "Rob"]],
    ["", ["Anna", "Bob", "bobby", "Rob", "Zed"]],
    ["q", []],
  ])("candidates for %j: prefix first, then contains", (query, names) => {
    expect(pickCandidates(people, query).map((c) => c.name)).toEqual(names);
  });

  it("offers at most 8", () => {
    const many = Array.from({length: 12}, (_, i) => ({account_id: `x${i}`, name: `x${i}`}));
    expect(pickCandidates(many, "x")).toHaveLength(8);
  });

  it.each([
    ["hi @bo there", 3, 6, "Bob", -1, {value: "hi @Bob  there", caret: 8}],
    ["@b", 0, 2, "Bob", 5, {value: "@Bob ", caret: 5}],
    ["@b", 0, 2, "Bobby", 5, null],
    // Code points, not UTF-16 units: each emoji counts once.
    ["😀😀@b", 4, 6, "貝斯", 7, {value: "😀😀@貝斯 ", caret: 8}],
  ])("inserting into %j", (value, at, caret, name, max, expected) => {
    expect(insertMention(value, at, caret, name, max)).toEqual(expected);
  });

  it("collects remembered names in the order they occur, one per account, at most 5", () => {
    const remembered = new Map([
      ["a1", "Bob"],
      ["a2", "Ann"],
      ["a3", "Cy"],
      ["a4", "Di"],
      ["a5", "Ed"],
      ["a6", "Flo"],
      ["a7", "Gone"],
    ]);
    const got = collectMentions("@Flo @Ann @Bob @Ann @Cy @Di @Ed", remembered);
    expect(got.map((c) => c.account_id)).toEqual(["a6", "a2", "a1", "a3", "a4"]);
  });
});

describe("mention menu on an input", () => {
  const setup = (maxLength = 120) => {
    const input = document.createElement("input");
    input.maxLength = maxLength;
    const host = document.createElement("div");
    document.body.append(host, input);
    const after = vi.fn();
    const menu = attachMentionMenu(input, host, () => [
      {account_id: "a1", name: "Bob"},
      {account_id: "a2", name: "bobby"},
      {account_id: "a3", name: HOSTILE},
    ]);
    input.addEventListener("keydown", after);
    input.focus();
    const type = (value: string): void => {
      input.value = value;
      input.setSelectionRange(value.length, value.length);
      input.dispatchEvent(new Event("input"));
    };
    const key = (k: string): KeyboardEvent => {
      const e = new KeyboardEvent("keydown", {key: k, cancelable: true});
      input.dispatchEvent(e);
      return e;
    };
    return {input, host, menu, type, key, after};
  };

  it("moves with wrapping, inserts on Enter and consumes its keys", () => {
    const {input, menu, type, key, after} = setup();
    type("hey @b");
    expect(menu.element.textContent).toBe("@Bob@bobby");
    expect(input.getAttribute("aria-activedescendant")).toBe("mm-0");
    key("ArrowUp");
    expect(input.getAttribute("aria-activedescendant")).toBe("mm-1");
    key("ArrowDown");
    key("ArrowDown");
    expect(menu.element.querySelector("[aria-selected=true]")?.id).toBe("mm-1");
    // Same entries again keep the highlight.
    type("hey @bo");
    expect(menu.element.querySelector("[aria-selected=true]")?.id).toBe("mm-1");
    const e = key("Enter");
    expect(e.defaultPrevented).toBe(true);
    expect(after).not.toHaveBeenCalled();
    expect(input.value).toBe("hey @bobby ");
    expect(menu.isOpen()).toBe(false);
    expect(menu.collect(input.value)).toEqual([{account_id: "a2", name: "bobby"}]);
    // Closed, Enter is the input's again.
    key("Enter");
    expect(after).toHaveBeenCalledTimes(1);
    menu.forget();
    expect(menu.collect(input.value)).toEqual([]);
  });

  it("closes on Esc and when nothing matches; waits for a composition to end", () => {
    const {input, menu, type, key} = setup();
    type("@b");
    key("Escape");
    expect(menu.isOpen()).toBe(false);
    type("@q");
    expect(menu.isOpen()).toBe(false);
    input.dispatchEvent(new Event("compositionstart"));
    type("@b");
    expect(menu.isOpen()).toBe(false);
    input.dispatchEvent(new Event("compositionend"));
    expect(menu.isOpen()).toBe(true);
  });

  it("inserts on a click, keeps the focus, and refuses a name past the input's limit", () => {
    const {input, menu, type} = setup(6);
    type("@b");
    const down = new Event("pointerdown", {cancelable: true});
    menu.element.dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    (menu.element.querySelector("#mm-1") as HTMLElement).click();
    expect(input.value).toBe("@b");
    (menu.element.querySelector("#mm-0") as HTMLElement).click();
    expect(input.value).toBe("@Bob ");
  });

  it("shows a hostile name as text", () => {
    const {menu, type} = setup();
    type("@<img");
    expect(menu.element.querySelector("img")).toBeNull();
    expect(menu.element.textContent).toBe(`@${HOSTILE}`);
  });
});

describe("mention chime", () => {
  const make = () => {
    const ring = vi.fn(() => Promise.resolve());
    const logError = vi.fn();
    return {ring, logError, chime: createChime({ring, logError})};
  };

  it("rings once per rising mention, never on the first run or for the same one", () => {
    const {ring, chime} = make();
    const steps: Array<[string | null, number[], boolean]> = [
      ["acc", [3, 7], false],
      ["acc", [3, 7], false],
      ["acc", [7, 9], true],
      ["acc", [9], false],
      ["acc", [], false],
      ["acc", [8], false],
      ["acc", [10], true],
      // Another account: its first state is again only seen.
      ["other", [50], false],
      [null, [], false],
      ["acc", [51], false],
    ];
    for (const [account, seqs, rings] of steps) expect(chime.step(account, seqs)).toBe(rings);
    expect(ring).toHaveBeenCalledTimes(2);
  });

  it("asks registered rules and logs failures under its label", async () => {
    const {ring, logError, chime} = make();
    let rise = false;
    const reset = vi.fn();
    chime.register({rises: () => rise, reset});
    chime.register({rises: () => {
      throw new Error("rule broke");
    }, reset: () => undefined});
    chime.step("acc", []);
    expect(reset).toHaveBeenCalledTimes(1);
    rise = true;
    expect(chime.step("acc", [])).toBe(true);
    ring.mockImplementationOnce(() => Promise.reject(new Error("no sound")));
    chime.step("acc", []);
    await Promise.resolve();
    await Promise.resolve();
    expect(logError.mock.calls.every(([tag]) => tag === CHIME_TAG)).toBe(true);
    expect(logError.mock.calls.map(([, e]) => (e as Error).message)).toContain("no sound");
  });
});
