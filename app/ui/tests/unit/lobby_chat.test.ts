import {describe, expect, it} from "vitest";
import {createBridge, type EngineState, type NativeBridge} from "../../src/bridge/bridge";
import {createStorage} from "../../src/core/storage";
import {LATEST_SEEN_KEY, MENTION_SEEN_KEY} from "../../src/social/lobby_marks";
import {LobbyChat, mentionCandidates, replyBarText} from "../../src/social/lobby_model";
import type {LobbyMessage} from "../../src/social/lobby_messages";
import {createFakeHost, FakeError, FakeService, type FakeHost} from "../fake-host/fake_host";
import type {Json} from "../fake-host/snapshot";
import {FakeClock, settle} from "../support/fake_clock";

// The lobby chat's model over the fake engine and service: the segment the
// event stream brings, older pages, sends with their refusals, quotes,
// mentions and the marks kept per account.

interface Options {
  stored?: Map<string, string>;
  service?: FakeService;
  /** The store refuses every write. */
  storeRefuses?: boolean;
  live?: boolean;
  random?: number;
  /** The signed-in account (the member's own unless given). */
  account?: string;
}

function lobby(options: Options = {}) {
  const clock = new FakeClock();
  const fake: FakeHost = createFakeHost({timers: clock, service: options.service});
  fake.preset.signedIn();
  if (options.account !== undefined) fake.setState({account: {account_id: options.account, character: null, display_name: "member1", gm: false, skin: []}});
  const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
  const stored = options.stored ?? new Map<string, string>();
  const storage = createStorage(() => ({
    getItem: (k) => stored.get(k) ?? null,
    setItem: (k, v) => {
      if (options.storeRefuses) throw new Error("full");
      stored.set(k, v);
    },
    removeItem: (k) => void stored.delete(k),
  }));
  const live = options.live ?? true;
  const chat = new LobbyChat({
    state: () => fake.snapshot as EngineState,
    live: () => live,
    canCall: () => live,
    api: (method, path, o) => bridge.apiCall(method, path, o),
    now: () => clock.now(),
    wall: () => clock.wall(),
    storage,
    report: (name, params) => bridge.report(name, params),
    ownName: () => "member1",
    random: () => options.random ?? 0.25,
  });
  const view = chat.createView();
  const service = fake.service.lobbyChat;
  const seqs = (): number[] => chat.allMessages().map((m) => m.seq);
  return {clock, fake, chat, view, service, stored, seqs};
}

const range = (from: number, to: number): number[] => Array.from({length: to - from + 1}, (_, i) => from + i);

describe("the segment and the older pages", () => {
  it("keeps what leaves the segment, starts over after a gap, and asks no page of a short chat", async () => {
    const {chat, service, seqs, fake} = lobby();
    service.fill(150);
    expect(seqs()).toEqual(range(101, 150));
    service.fill(50);
    chat.syncSegment();
    expect([...chat.extra.keys()].sort((a, b) => a - b)).toEqual(range(101, 150));
    expect(seqs()).toEqual(range(101, 200));
    const gen = chat.olderGen;
    chat.top = true;
    chat.error = "x";
    service.fill(109);
    expect(seqs()).toEqual(range(260, 309));
    expect([chat.extra.size, chat.olderGen, chat.top, chat.error]).toEqual([0, gen + 1, false, ""]);

    // A message gone from the middle of what the segment still spans: the pages start over too.
    const kept = service.messages.slice(-50).filter((m) => m.seq !== 280);
    fake.service.publish("lobby_chat", {messages: kept});
    expect([seqs().includes(280), chat.olderGen]).toEqual([false, gen + 2]);
  });

  it("counts a chat of 12 as the top, a page of fewer than 50 too, and pages back from the oldest", async () => {
    const short = lobby();
    short.service.fill(12);
    expect([short.chat.atTop(), short.chat.loadOlder(short.view)]).toEqual([true, false]);
    expect(short.service.asked).toEqual([]);

    const {chat, view, service, seqs} = lobby();
    service.fill(70);
    expect(chat.atTop()).toBe(false);
    expect(chat.loadOlder(view)).toBe(true);
    expect(chat.loadOlder(view)).toBe(false); // one request at a time
    await settle();
    expect(service.asked).toEqual(["21"]);
    expect([seqs(), chat.top, chat.pulled, view.keepOffset]).toEqual([range(1, 70), true, true, true]);
  });

  it("waits 3 s after a failed page, shows the service's words, and drops a reply that comes after an account change", async () => {
    const {chat, view, service, fake, clock, seqs} = lobby();
    service.fill(120);
    fake.service.on("GET", "/v1/lobby/messages", () => {
      throw new FakeError("unavailable", "服務暫停中", {status: 503});
    });
    expect(chat.loadOlder(view)).toBe(true);
    await settle();
    expect([chat.error, chat.fetching]).toEqual(["服務暫停中", false]);
    expect(chat.loadOlder(view)).toBe(false);
    clock.advance(2999);
    expect(chat.loadOlder(view)).toBe(false);
    clock.advance(1);
    expect(chat.loadOlder(view)).toBe(true);

    // The page is asked for, then the account changes before it answers.
    const again = lobby();
    again.service.fill(120);
    again.fake.replies = "held";
    expect(again.chat.loadOlder(again.view)).toBe(true);
    await settle();
    again.chat.resetLobbyChat();
    again.fake.engine.release();
    await settle();
    expect([again.chat.extra.size, again.chat.pulled]).toEqual([0, false]);
    expect(again.seqs()).toEqual(range(71, 120));
    expect(seqs()).toEqual(range(71, 120));
  });
});

describe("sending", () => {
  const refusals: Array<[string, Parameters<typeof setRefusal>[1], string]> = [
    ["429", {status: 429}, "沒送出:說太快了(點一下重送)"],
    ["rate_limited", {code: "rate_limited"}, "沒送出:說太快了(點一下重送)"],
    ["another refusal", {code: "forbidden", message: "你被禁言了", status: 403}, "沒送出:你被禁言了(點一下重送)"],
  ];
  function setRefusal(p: ReturnType<typeof lobby>, refusal: FakeService["lobbyChat"]["refuse"]): void {
    p.service.refuse = refusal;
  }

  it.each(refusals)("a %s refusal marks the line, and its click sends it again under the same nonce", async (_, refusal, note) => {
    const p = lobby();
    p.service.fill(3);
    setRefusal(p, refusal);
    p.chat.sendLobby("  大家好  ", p.view, "room");
    const pendingRow = p.chat.lobbyRows().at(-1)!;
    expect([pendingRow.state, pendingRow.note, pendingRow.text, pendingRow.me, pendingRow.name]).toEqual(["pending", "傳送中…", "大家好", true, "member1"]);
    await settle();
    const failed = p.chat.lobbyRows().at(-1)!;
    expect([failed.state, failed.note]).toEqual(["failed", note]);

    p.service.refuse = null;
    p.chat.retryLobby(failed.key, p.view, "room");
    expect(p.chat.lobbyRows().at(-1)!.state).toBe("pending");
    await settle();
    const nonces = p.service.posted.map((b) => (b as {nonce: number}).nonce);
    expect(nonces).toEqual([2 ** 29 + 1, 2 ** 29 + 1]);
    const rows = p.chat.lobbyRows();
    expect(rows.map((r) => [r.key, r.text, r.me])).toEqual([
      ["s1", "第 1 句", false],
      ["s2", "第 2 句", false],
      ["s3", "第 3 句", false],
      ["s4", "大家好", true],
    ]);
    expect(p.fake.analytics).toEqual([{name: "lobby_chat_send", params: {from: "room"}}]);
    expect(p.fake.failures).toEqual([]);
  });

  it("sends the reply's number and the picked mentions, the nonce wrapping at 2^32; an empty line or no shell sends nothing", async () => {
    const p = lobby();
    p.service.fill(2);
    p.chat.nonce = 2 ** 32 - 1;
    const picked = {collect: (text: string) => (text.includes("@member3") ? [{account_id: "acct-3", name: "member3"}] : []), forget: () => void (forgot += 1)};
    let forgot = 0;
    p.view.menu = picked;
    p.view.replyTo = {seq: 2, account_id: "acct-4", name: "member4", text: "第 2 句"};
    p.chat.sendLobby("@member3 好", p.view, "lobby");
    p.chat.sendLobby("   ", p.view, "lobby");
    await settle();
    expect(p.service.posted).toEqual([{text: "@member3 好", nonce: 0, reply_to: 2, mentions: ["acct-3"]}]);
    expect([p.view.replyTo, forgot, p.view.stick]).toEqual([null, 1, true]);
    const sent = p.chat.lobbyRows().at(-1)!;
    expect([sent.quote, sent.mentions]).toEqual([{seq: 2, name: "member4", text: "第 2 句"}, ["member3"]]);

    const offline = lobby({live: false});
    offline.chat.sendLobby("嗨", offline.view, "lobby");
    expect(offline.chat.pending).toEqual([]);
  });

  it("forgets unsent lines on an account change, and ignores the answer that comes after", async () => {
    const p = lobby();
    p.service.fill(2);
    p.fake.replies = "held";
    p.chat.sendLobby("晚點見", p.view, "lobby");
    await settle();
    p.chat.resetLobbyChat();
    p.fake.engine.release();
    await settle();
    expect([p.chat.pending.length, p.chat.extra.size, p.fake.analytics]).toEqual([0, 0, []]);
  });
});

describe("quotes and candidates", () => {
  it("hides a quote of a blocked account or an incomplete one, and cuts at 30 characters", () => {
    const p = lobby();
    const thirty = "一二三四五六七八九十".repeat(3);
    const quoted = (n: number, account: string, name: string, text: string): Record<string, Json> => ({reply_to: {seq: n, account_id: account, name, text}});
    p.service.add("acct-3", "壞人", "第一句");
    p.service.add("acct-2", "member2", "回你", quoted(1, "acct-3", "壞人", "第一句"));
    p.service.add("acct-2", "member2", "剛好", quoted(1, "acct-4", "member4", thirty));
    p.service.add("acct-2", "member2", "太長", quoted(1, "acct-4", "member4", `${thirty}後面\n\n還有`));
    p.service.add("acct-2", "member2", "沒名字", quoted(1, "acct-4", "", "x"));
    p.service.publish();
    p.fake.setState({blocked: ["acct-3"]});
    const quotes = p.chat.lobbyRows().map((r) => r.quote);
    expect(quotes).toEqual([
      "hidden",
      {seq: 1, name: "member4", text: `${thirty}…`},
      {seq: 1, name: "member4", text: `${thirty}…`},
      "hidden",
    ]);
    // The blocked account's own line is left out; the reply bar keeps exactly 30 whole.
    expect(p.chat.lobbyRows().map((r) => r.key)).toEqual(["s2", "s3", "s4", "s5"]);
    expect(replyBarText({seq: 3, account_id: "acct-4", name: "member4", text: thirty})).toBe(`回覆 member4:${thirty}`);
    expect(replyBarText({seq: 3, account_id: "acct-4", name: "member4", text: `  ${thirty}多  `})).toBe(`回覆 member4:${thirty}…`);
  });

  it("offers the last speakers newest first, then who is online, never the user or a blocked account", () => {
    const m = (seq: number, account: string, name: string): LobbyMessage => ({seq, account_id: account, name, text: "", nonce: 0, said_at: ""});
    const messages = [m(1, "acct-2", "阿明"), m(2, "acct-1", "我"), m(3, "acct-3", "小芬"), m(4, "acct-2", "阿明"), m(5, "acct-5", "")];
    const online = [{account_id: "acct-3", display_name: "小芬"}, {account_id: "acct-6", display_name: "阿傑"}, {account_id: "acct-7", display_name: "壞人"}, "junk", {display_name: "沒帳號"}];
    expect(mentionCandidates(messages, online, "acct-1", ["acct-7"]).map((c) => c.name)).toEqual(["阿明", "小芬", "阿傑"]);
    const many = Array.from({length: 60}, (_, i) => m(i + 1, `acct-${100 + i}`, `n${i}`));
    const names = mentionCandidates(many, null, "acct-1", []).map((c) => c.name);
    expect([names.length, names[0], names.at(-1)]).toEqual([50, "n59", "n10"]);
  });
});

const mentionMe = {mentions: [{account_id: "acct-1", name: "member1"}]};

describe("mentions and marks", () => {
  it("counts mentions older than the first run as seen, shows a new one, and keeps the marks per account across a reload", () => {
    const service = new FakeService();
    const stored = new Map<string, string>();
    const first = lobby({service, stored});
    first.service.fill(10, (seq) => (seq % 3 === 0 ? mentionMe : {}));
    expect(first.chat.unseenMentions()).toEqual([]);
    first.service.fill(1, () => mentionMe);
    first.service.add("acct-1", "member1", "我自己 @member1", mentionMe);
    first.service.publish();
    expect(first.chat.unseenMentions().map((m) => m.seq)).toEqual([11]);
    expect(first.chat.newSinceSeen()).toBe(0);
    first.service.fill(2);
    expect(first.chat.newSinceSeen()).toBe(2);

    // A reload: the same store, the same account.
    const again = lobby({service, stored, account: "acct-1"});
    expect(again.chat.unseenMentions().map((m) => m.seq)).toEqual([11]);
    again.chat.markSeenOnScroll({atBottom: false, visible: [5, 6]});
    expect(again.chat.unseenMentions().map((m) => m.seq)).toEqual([11]);
    again.chat.markSeenOnScroll({atBottom: false, visible: [10, 11, 12]});
    again.chat.markDrawn();
    expect([again.chat.unseenMentions(), again.chat.newSinceSeen()]).toEqual([[], 0]);
    expect(JSON.parse(stored.get(MENTION_SEEN_KEY)!)).toEqual({"acct-1": 11});
    expect(JSON.parse(stored.get(LATEST_SEEN_KEY)!)).toEqual({"acct-1": 14});

    // Another account on this computer starts its own marks; the first one's stay.
    const third = lobby({service, stored, account: "acct-9"});
    third.service.fill(1, () => ({mentions: [{account_id: "acct-9", name: "九"}]}));
    expect(third.chat.unseenMentions()).toEqual([]);
    expect(JSON.parse(stored.get(MENTION_SEEN_KEY)!)).toEqual({"acct-1": 11, "acct-9": 15});
  });

  it.each([
    ["not JSON", "{oops"],
    ["a list", "[11, 12]"],
    ["a number", "7"],
    ["a text entry", '{"acct-1": "11"}'],
    ["null", "null"],
  ])("reads a stored mark that is %s as none (the first run)", (_, value) => {
    const stored = new Map([[MENTION_SEEN_KEY, value], [LATEST_SEEN_KEY, value]]);
    const p = lobby({stored});
    p.service.fill(6, (seq) => (seq === 3 ? mentionMe : {}));
    expect([p.chat.unseenMentions(), p.chat.newSinceSeen()]).toEqual([[], 0]);
    expect(JSON.parse(stored.get(MENTION_SEEN_KEY)!)["acct-1"]).toBe(6);
  });

  it("only raises a mark, and keeps it in memory when the store refuses", () => {
    const stored = new Map([[MENTION_SEEN_KEY, '{"acct-1": 9, "acct-2": "x"}']]);
    const p = lobby({stored, storeRefuses: true});
    p.service.fill(12, (seq) => (seq === 5 || seq === 11 ? mentionMe : {}));
    expect(p.chat.unseenMentions().map((m) => m.seq)).toEqual([11]);
    p.chat.markSeenOnScroll({atBottom: true, visible: []});
    expect(p.chat.unseenMentions()).toEqual([]);
    p.chat.marks.raise("mention", "acct-1", 3);
    expect(p.chat.marks.get("mention", "acct-1")).toBe(11);
  });
});

describe("jumping", () => {
  async function jumpRun(total: number, target: number) {
    const p = lobby();
    p.service.fill(total);
    p.chat.jumpTo(p.view, target);
    const flashed: number[] = [];
    for (let frame = 0; frame < 12 && p.view.jump !== null; frame++) {
      const seq = p.chat.stepJump(p.view);
      if (seq !== null) flashed.push(seq);
      await settle();
    }
    return {p, flashed};
  }

  it("loads two pages to reach a line and flashes it; gives up after three", async () => {
    const near = await jumpRun(200, 60);
    expect([near.flashed, near.p.service.asked]).toEqual([[60], ["151", "101"]]);
    const far = await jumpRun(300, 40);
    expect([far.flashed, far.p.view.jump, far.p.service.asked]).toEqual([[], null, ["251", "201", "151"]]);
  });

  it("jumps to the earliest unseen mention, and a new segment after a gap cancels the jump", () => {
    const p = lobby();
    p.service.fill(60);
    p.chat.unseenMentions();
    p.service.fill(3, () => mentionMe);
    expect(p.chat.jumpToFirstMention(p.view)).toBe(true);
    expect(p.view.jump).toEqual({seq: 61, pages: 0});
    p.chat.jumpTo(p.view, 5);
    p.service.fill(80);
    p.chat.syncSegment();
    expect(p.view.jump).toBeNull();
    expect(p.chat.stepJump(p.view)).toBeNull();
  });
});

describe("the prototype", () => {
  it("shows six sample lines a minute apart, the third quoting the second and the sixth mentioning the user, and sends nothing", () => {
    const p = lobby({live: false});
    const rows = p.chat.lobbyRows();
    expect(rows.map((r) => r.name)).toEqual(["阿明", "小芬", "阿傑", "阿明", "小芬", "阿傑"]);
    expect(rows.every((r) => r.fake && r.account === "" && r.note === "假的" && !r.me)).toBe(true);
    expect(rows[2]!.quote).toMatchObject({seq: 2, name: "小芬"});
    expect([rows[5]!.text, rows[5]!.mention]).toEqual(["@你 要不要一起?", true]);
    const times = rows.map((r) => Date.parse(r.said_at));
    expect(times.at(-1)).toBe(p.clock.wall());
    expect(times.slice(1).map((t, i) => t - times[i]!)).toEqual([60_000, 60_000, 60_000, 60_000, 60_000]);
    expect([p.chat.atTop(), p.chat.loadOlder(p.view), p.chat.summary()]).toEqual([true, false, "阿傑 @你 要不要一起?"]);
  });
});
