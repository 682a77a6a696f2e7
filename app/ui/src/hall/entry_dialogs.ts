// The invite-code dialog ("join") and the entry dialog ("entry") inside the
// hall's dialog frame, and the audio block both the entry dialog and the open
// form show. The frame owns the layers, the shared form, the keys and the
// paste of a code; this area fills the two dialogs' bodies, looks a typed
// code up, picks the seat and sends room.join. What it decides is pure
// (entry_model.ts); here it is drawn and sent.
import type {Deps, EntryDialogs, RoomEntryDialog} from "../areas";
import type {EngineState} from "../bridge/bridge";
import {isGmAccount} from "../core/derived";
import {createH, type H} from "../core/dom";
import type {Token} from "../core/generation";
import {record} from "../core/snapshot";
import {instrumentName, nextInstrument} from "../look/look";
import {openPanel} from "../panels/panels";
import type {HallDialogArea} from "./dialogs";
import {
  audioWarnings,
  ENTRY_MUTE_KEY,
  ENTRY_TEXT,
  entryInfo,
  entryTitle,
  invitationGone,
  joinArguments,
  lookupOutcome,
  mutedFromStorage,
  newWatch,
  resetWatch,
  SEAT_LABELS,
  SEAT_REASONS,
  SEATS,
  seatView,
  tickWatch,
  wantsAirdrop,
  AIRDROP_ASK_MS,
  type Lookup,
  type Seat,
  type SeatView,
  type SilenceWatch,
  type Warning,
  type WarningCode,
} from "./entry_model";
import type {EntryFrom, HallRoom} from "./hall_state";
import {drawInstrumentIcon} from "./meter_view";
import {ROOM_CODE_LENGTH} from "./room_code";
import {SEAT_ICONS} from "./seat_icons_data";

export const LOOKUP_PATH = "/v1/rooms?code={code}";
const WARNING_ORDER: readonly WarningCode[] = ["no_input", "silent", "wifi", "airdrop"];

export interface EntryOptions {
  invited?: boolean;
  invite?: boolean;
  code?: string;
}

export interface EntryDialogArea extends EntryDialogs {
  openEntryDialog(room: HallRoom, from: EntryFrom, options?: EntryOptions): void;
  /** The entry dialog's seat view as it stands (tests). */
  seatView(): SeatView | null;
}

/** What the tone button and the silence watch keep, per dialog. */
interface AudioCheck {
  tone: boolean;
  toneMsg: string;
  watch: SilenceWatch;
}

interface EntryState extends AudioCheck {
  card: HallRoom | null;
  from: EntryFrom;
  invited: boolean;
  invite: boolean;
  picked: Seat | null;
  muted: boolean;
  wantAudio: boolean;
  reported: boolean;
  sig: string;
}

/** The drawn parts of one audio block. */
interface AudioBlock {
  el: HTMLElement;
  latency: HTMLElement;
  device: HTMLElement;
  meter: HTMLElement;
  toneMsg: HTMLElement;
  inst: HTMLElement;
  instIcon: HTMLCanvasElement;
  instName: HTMLElement;
  warnings: Map<WarningCode, HTMLElement>;
}

function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === "string" ? e : "";
}

function codeBoxes(h: H): HTMLElement {
  const boxes = h("div", {class: "entry-code", "aria-hidden": "true"});
  for (let i = 0; i < ROOM_CODE_LENGTH; i++) boxes.appendChild(h("span", {class: "entry-code-box"}));
  return boxes;
}

function showCode(boxes: HTMLElement, code: string): void {
  Array.from(boxes.children).forEach((box, i) => {
    const char = code[i] ?? "";
    if (box.textContent !== char) box.textContent = char;
    box.classList.toggle("cursor", i === code.length);
  });
}

export function createEntryDialogs(deps: Deps): EntryDialogArea {
  const doc = deps.win.document;
  const h = createH(doc);
  const dialogs = () => deps.area("hallDialogs") as HallDialogArea;
  const presence = () => deps.area("hallPresence");
  let platform = "";
  void deps.appInfo.info().then((info) => (platform = typeof info?.platform === "string" ? info.platform : ""));
  const airdrop = {mode: null as string | null, askedAt: -Infinity, asking: false};

  const entry: EntryState = {
    card: null,
    from: "code",
    invited: false,
    invite: false,
    picked: null,
    muted: true,
    wantAudio: false,
    tone: false,
    toneMsg: "",
    watch: newWatch(),
    reported: false,
    sig: "",
  };
  const openCheck: AudioCheck & {token: Token | null} = {tone: false, toneMsg: "", watch: newWatch(), token: null};

  let join: {title: HTMLElement; code: HTMLElement; go: HTMLButtonElement; remove: HTMLButtonElement} | null = null;
  let entryEls: {
    title: HTMLElement;
    owner: HTMLElement;
    stage: HTMLElement;
    live: HTMLElement;
    info: HTMLElement;
    seats: HTMLElement;
    seatButtons: Map<Seat, HTMLButtonElement>;
    codeArea: HTMLElement;
    code: HTMLElement;
    player: HTMLElement;
    liveNote: HTMLElement;
    mute: HTMLInputElement;
    audio: AudioBlock;
    summary: HTMLElement;
    go: HTMLButtonElement;
  } | null = null;
  let openAudio: AudioBlock | null = null;

  const snapshot = (): EngineState | null => deps.store.state;
  const engine = (): boolean => snapshot() !== null && snapshot()!.mode !== undefined;
  const shown = (): string | null => dialogs().state.dialog;

  // ---- the audio block -------------------------------------------------------

  /**
   * One audio block: the entry dialog's full form (its buttons are the
   * dialog's `data-hall` actions) or the open form's short one (its own
   * listeners: the open form's actions are not these).
   */
  function audioBlock(short: boolean): AudioBlock {
    const act = (name: string): Record<string, unknown> =>
      short ? {"data-entry": name, on: {click: () => audioAction(name, openCheck)}} : {"data-hall": name};
    const button = (label: string, name: string, extra: Record<string, unknown> = {}): HTMLElement =>
      h("button", {type: "button", class: `hl-button entry-${name}`, ...extra, ...act(name)}, label);
    const latency = h("span", {class: "entry-latency"});
    const device = h("span", {class: "entry-device"});
    const meter = presence().meterCells();
    const toneMsg = h("p", {class: "entry-tone-msg", role: "status"});
    const instIcon = h("canvas", {class: "hall-inst-icon pixel-art", width: 12, height: 12, "aria-hidden": "true"}) as HTMLCanvasElement;
    const instName = h("span", {class: "entry-inst-name"});
    const inst = h("span", {class: "entry-inst"}, instIcon, instName);
    const part = h(
      "div",
      {class: "entry-part"},
      h("span", {class: "entry-part-title"}, ENTRY_TEXT.part),
      button("◀", "entry-inst-prev", {"aria-label": ENTRY_TEXT.prevPart, title: ENTRY_TEXT.prevPart}),
      inst,
      button("▶", "entry-inst-next", {"aria-label": ENTRY_TEXT.nextPart, title: ENTRY_TEXT.nextPart}),
    );
    const warnings = new Map<WarningCode, HTMLElement>();
    const warnBox = h("div", {class: "entry-warnings"});
    for (const code of WARNING_ORDER) {
      const line = h("p", {class: "entry-warning", "data-warn": code, role: "alert", hidden: true});
      warnings.set(code, line);
      warnBox.appendChild(line);
    }
    let el: HTMLElement;
    if (short) {
      el = h(
        "div",
        {class: "entry-audio entry-audio-short"},
        h(
          "div",
          {class: "entry-audio-row"},
          h("div", {class: "entry-meter-box"}, h("span", {class: "entry-audio-title"}, ENTRY_TEXT.meter), meter),
          button(ENTRY_TEXT.testTone, "entry-tone"),
          part,
        ),
        toneMsg,
        h("div", {class: "entry-device-bar"}, h("span", {class: "entry-audio-title"}, ENTRY_TEXT.deviceBar), device, latency, button(ENTRY_TEXT.setup, "entry-setup")),
        warnBox,
      );
    } else {
      el = h(
        "div",
        {class: "entry-audio"},
        h("div", {class: "entry-audio-head"}, h("span", {class: "entry-audio-title"}, ENTRY_TEXT.device), latency),
        device,
        meter,
        h("div", {class: "entry-audio-buttons"}, button(ENTRY_TEXT.testTone, "entry-tone"), button(ENTRY_TEXT.setup, "entry-setup")),
        toneMsg,
        part,
        warnBox,
      );
    }
    return {el, latency, device, meter, toneMsg, inst, instIcon, instName, warnings};
  }

  const currentInstrument = (): string => deps.area("look").currentLook().instrument ?? "";

  function warningsOf(check: AudioCheck): Warning[] {
    return audioWarnings({state: snapshot(), watch: check.watch, now: deps.clock.now(), platform, airdrop: airdrop.mode});
  }

  function drawAudio(block: AudioBlock, check: AudioCheck): void {
    const state = snapshot();
    const p = presence();
    setText(block.device, p.deviceLine(state ?? {}));
    setText(block.latency, p.latencyText(state ?? {}));
    p.updateMeter(block.meter, p.inputLevel(state ?? {}));
    setText(block.toneMsg, check.toneMsg);
    block.toneMsg.hidden = check.toneMsg === "";
    const code = currentInstrument();
    const known = code !== "" && instrumentName(code) !== instrumentName("");
    block.instIcon.hidden = !known;
    if (known) drawInstrumentIcon(block.instIcon, code);
    setText(block.instName, known ? instrumentName(code) : ENTRY_TEXT.noPart);
    const warnings = warningsOf(check);
    for (const [code, line] of block.warnings) {
      const found = warnings.find((w) => w.code === code);
      setText(line, found?.text ?? "");
      line.hidden = found === undefined;
    }
  }

  function setText(el: HTMLElement, text: string): void {
    if (el.textContent !== text) el.textContent = text;
  }

  function watchStep(check: AudioCheck): void {
    const state = snapshot();
    tickWatch(check.watch, deps.clock.now(), presence().inputLevel(state ?? {}));
    askAirdrop(state);
  }

  function askAirdrop(state: EngineState | null): void {
    const bridge = deps.bridge;
    if (!bridge.native || !wantsAirdrop(platform, state) || airdrop.asking) return;
    const now = deps.clock.now();
    if (now - airdrop.askedAt < AIRDROP_ASK_MS) return;
    airdrop.askedAt = now;
    airdrop.asking = true;
    bridge
      .airdropMode()
      .then((mode) => void (airdrop.mode = typeof mode === "string" ? mode : null))
      .catch(() => void (airdrop.mode = null))
      .finally(() => void (airdrop.asking = false));
  }

  function audioAction(name: string, check: AudioCheck): void {
    switch (name) {
      case "entry-tone":
        void testTone(check);
        return;
      case "entry-setup":
        openPanel("setup");
        return;
      case "entry-inst-prev":
      case "entry-inst-next":
        stepInstrument(name === "entry-inst-next" ? 1 : -1);
        return;
    }
  }

  async function testTone(check: AudioCheck): Promise<void> {
    check.tone = true;
    check.toneMsg = "";
    redraw();
    if (!engine() || !deps.bridge.native) return;
    try {
      await deps.bridge.command("audio.test_tone");
    } catch (e) {
      check.toneMsg = errorMessage(e) || ENTRY_TEXT.toneFailed;
    }
    redraw();
  }

  function stepInstrument(step: number): void {
    const code = nextInstrument(currentInstrument(), step);
    deps
      .area("look")
      .setInstrument(code)
      .catch((e: unknown) => {
        dialogs().form.error = errorMessage(e);
        redraw();
      });
    redraw();
  }

  /** Draws whichever of the two dialogs (or the open form) shows. */
  function redraw(): void {
    if (shown() !== null) dialogs().renderHallDialog();
  }

  // ---- building ----------------------------------------------------------------

  function body(box: HTMLElement): HTMLElement {
    let el = box.querySelector<HTMLElement>(".hall-dialog-body");
    if (el === null) {
      el = h("div", {class: "hall-dialog-body"});
      box.prepend(el);
    }
    el.removeAttribute("data-placeholder");
    return el;
  }

  const closeX = (): HTMLElement =>
    h("button", {type: "button", class: "hall-dialog-x", "data-hall": "close", title: ENTRY_TEXT.close, "aria-label": ENTRY_TEXT.close}, "×");

  function buildJoin(box: HTMLElement): void {
    const title = h("h2", {class: "hall-dialog-title", id: "hall-dialog-join-title"}, ENTRY_TEXT.joinTitle);
    const code = codeBoxes(h);
    const remove = h("button", {type: "button", class: "hl-button entry-delete", "data-hall": "delete"}, ENTRY_TEXT.remove) as HTMLButtonElement;
    const go = h("button", {type: "button", class: "hl-button hall-green entry-go", "data-hall": "do-join"}, ENTRY_TEXT.enter) as HTMLButtonElement;
    body(box).append(
      h("div", {class: "hall-dialog-head"}, h("div", null, title, h("p", {class: "hall-dialog-subtitle"}, ENTRY_TEXT.joinSubtitle)), closeX()),
      h("div", {class: "entry-code-wrap"}, code),
      h("p", {class: "entry-code-hint"}, ENTRY_TEXT.codeHint),
      h("div", {class: "hall-dialog-buttons"}, remove, go),
      h("p", {class: "hall-dialog-hint"}, ENTRY_TEXT.hint),
    );
    join = {title, code, go, remove};
  }

  function seatIcon(seat: Seat): HTMLElement {
    if (seat === "gm" || seat === "foh") return h("img", {class: "entry-seat-icon pixel-art", src: SEAT_ICONS[seat], width: 12, height: 12, alt: ""});
    return h("canvas", {class: "entry-seat-icon pixel-art", width: 12, height: 12, "aria-hidden": "true"});
  }

  function buildEntry(box: HTMLElement): void {
    const title = h("h2", {class: "hall-dialog-title", id: "hall-dialog-entry-title"});
    const owner = h("span", {class: "entry-owner"});
    const stage = h("span", {class: "entry-stage"});
    const live = h("span", {class: "entry-live"});
    const info = h("p", {class: "entry-info"}, owner, stage, live);
    const seatButtons = new Map<Seat, HTMLButtonElement>();
    const seats = h("div", {class: "entry-seats", role: "radiogroup", "aria-label": ENTRY_TEXT.seatGroupName});
    for (const seat of SEATS) {
      const button = h(
        "button",
        {type: "button", class: "hl-button entry-seat", role: "radio", "aria-checked": "false", "data-seat": seat},
        seatIcon(seat),
        h("span", {class: "entry-seat-label"}, SEAT_LABELS[seat]),
        h("small", {class: "entry-seat-note"}),
      ) as HTMLButtonElement;
      seatButtons.set(seat, button);
      seats.appendChild(button);
    }
    const code = codeBoxes(h);
    const codeArea = h(
      "div",
      {class: "entry-code-area", hidden: true},
      h("p", {class: "entry-code-title"}, ENTRY_TEXT.privateCode),
      h("div", {class: "entry-code-wrap"}, code),
      h("p", {class: "entry-code-hint"}, ENTRY_TEXT.codeHint),
    );
    const audio = audioBlock(false);
    const liveNote = h("p", {class: "entry-live-note", hidden: true}, ENTRY_TEXT.liveNote);
    const mute = h("input", {
      type: "checkbox",
      class: "entry-mute",
      on: {
        change: () => {
          entry.muted = mute.checked;
          deps.storage.writeText(ENTRY_MUTE_KEY, entry.muted ? "1" : "0");
        },
      },
    }) as HTMLInputElement;
    const player = h("div", {class: "entry-player", hidden: true}, audio.el, liveNote, h("label", {class: "entry-mute-label"}, mute, ENTRY_TEXT.enterMuted));
    const summary = h("span", {class: "entry-summary"});
    const go = h("button", {type: "button", class: "hl-button hall-green entry-go", "data-hall": "do-entry"}, ENTRY_TEXT.enter) as HTMLButtonElement;
    body(box).append(
      h("div", {class: "hall-dialog-head"}, h("div", null, title, info), closeX()),
      h("p", {class: "entry-seat-title"}, ENTRY_TEXT.seatGroup),
      seats,
      codeArea,
      player,
      h("div", {class: "hall-dialog-buttons entry-foot"}, summary, go),
      h("p", {class: "hall-dialog-hint"}, ENTRY_TEXT.hint),
    );
    entryEls = {title, owner, stage, live, info, seats, seatButtons, codeArea, code, player, liveNote, mute, audio, summary, go};
  }

  // ---- the seat view -------------------------------------------------------------

  function view(): SeatView {
    const form = dialogs().form;
    return seatView({
      card: entry.card,
      invited: entry.invited,
      invite: entry.invite,
      picked: entry.picked,
      gm: isGmAccount(deps.store),
      typed: form.code,
      busy: form.busy,
      entering: deps.area("roomEntry").entering(),
    });
  }

  // ---- rendering -------------------------------------------------------------------

  function renderJoin(): void {
    if (!join) return;
    const form = dialogs().form;
    showCode(join.code, form.code);
    join.go.disabled = form.busy || form.code.length !== ROOM_CODE_LENGTH;
    join.remove.disabled = form.busy;
  }

  function renderEntry(): void {
    const els = entryEls;
    if (!els) return;
    const form = dialogs().form;
    const v = view();
    const card = entry.card;
    setText(els.title, entryTitle(card));
    els.info.hidden = card === null;
    if (card !== null) {
      const info = entryInfo(card);
      setText(els.owner, info.owner);
      setText(els.stage, info.stage);
      setText(els.live, info.live);
      els.stage.hidden = info.stage === "";
      els.live.hidden = info.live === "";
    }
    const gmShows = v.offered.includes("gm");
    els.seats.classList.toggle("four", gmShows);
    const instrument = currentInstrument();
    for (const [seat, button] of els.seatButtons) {
      const offered = v.offered.includes(seat);
      button.hidden = seat === "gm" ? !gmShows : card === null && seat !== "player";
      button.disabled = !offered;
      const on = seat === v.seat;
      button.classList.toggle("on", on);
      button.setAttribute("aria-checked", String(on));
      const note = button.querySelector<HTMLElement>(".entry-seat-note")!;
      const fullNote = seat === "player" && v.full && !entry.invite;
      setText(note, fullNote ? SEAT_REASONS.player : offered ? "" : SEAT_REASONS[seat]);
      note.classList.toggle("warn", fullNote);
      note.hidden = note.textContent === "";
      const icon = button.querySelector("canvas");
      if (icon instanceof HTMLCanvasElement) drawInstrumentIcon(icon, seat === "player" ? instrument || "eg" : "audience");
    }
    els.codeArea.hidden = !v.needsCode;
    showCode(els.code, form.code);
    els.player.hidden = !v.playerArea;
    els.liveNote.hidden = !v.liveNote;
    els.mute.checked = entry.muted;
    if (v.playerArea) drawAudio(els.audio, entry);
    setText(els.summary, SEAT_LABELS[v.seat]);
    els.go.disabled = !v.canGo;
    entry.wantAudio = v.playerArea;
  }

  function signature(v: SeatView): string {
    const card = entry.card;
    const state = snapshot() ?? {};
    const p = presence();
    return JSON.stringify([
      card?.people,
      card?.capacity,
      card?.live,
      card?.audience,
      card?.foh_for_me,
      typeof card?.code === "string" && card.code !== "",
      deps.area("roomEntry").entering(),
      v.seat,
      p.deviceLine(state),
      p.latencyText(state),
      currentInstrument(),
      v.playerArea ? warningsOf(entry).map((w) => w.code) : [],
      entry.toneMsg,
    ]);
  }

  function tickEntry(): void {
    const v = view();
    entry.wantAudio = v.playerArea;
    if (v.playerArea) watchStep(entry);
    else resetWatch(entry.watch);
    if (entryEls && v.playerArea) presence().updateMeter(entryEls.audio.meter, presence().inputLevel(snapshot() ?? {}));
    const sig = signature(v);
    if (sig === entry.sig) return;
    entry.sig = sig;
    dialogs().renderHallDialog();
  }

  // ---- joining by code -----------------------------------------------------------

  async function lookUp(code: string): Promise<Lookup> {
    const bridge = deps.bridge;
    if (!bridge.native) return {kind: "unknown"};
    try {
      return lookupOutcome(await bridge.apiCall("GET", LOOKUP_PATH, {params: {code}}), code);
    } catch {
      return {kind: "unknown"};
    }
  }

  async function doJoin(): Promise<void> {
    const frame = dialogs();
    const form = frame.form;
    if (form.busy || form.code.length !== ROOM_CODE_LENGTH) return;
    form.busy = true;
    form.error = "";
    frame.renderHallDialog();
    const token = frame.joinSeq.next();
    const code = form.code;
    const from = form.joinFrom;
    const found = await lookUp(code);
    if (!frame.joinSeq.current(token) || frame.state.dialog !== "join") return;
    if (found.kind === "none") {
      form.error = ENTRY_TEXT.wrongCode;
    } else if (found.kind === "room") {
      const room = found.room;
      form.busy = false;
      if (room.mine === true && typeof room.code === "string" && room.code !== "") {
        frame.closeHallDialog(false);
        deps.area("hall").enterOwnRoom(room.code, from);
        return;
      }
      const card: HallRoom = {...room};
      if (isGmAccount(deps.store) && (typeof card.code !== "string" || card.code === "")) card.code = code;
      openEntryDialog(card, from, {invited: true, code});
      return;
    } else {
      try {
        await deps.store.pageRequest("/api/join", {code});
        if (frame.joinSeq.current(token)) deps.area("roomEntry").enterRoom({create: false, from});
      } catch (e) {
        if (frame.joinSeq.current(token)) form.error = errorMessage(e);
      }
      if (!frame.joinSeq.current(token)) return;
    }
    form.busy = false;
    frame.renderHallDialog();
  }

  // ---- entering ----------------------------------------------------------------------

  function report(ok: boolean, v: SeatView): void {
    if (entry.reported) return;
    entry.reported = true;
    const warnings = v.playerArea ? warningsOf(entry) : [];
    const params: Record<string, unknown> = {from: entry.from, seat: v.seat, ok, warn: warnings[0]?.code ?? "none", tone: entry.tone};
    if (v.seat === "player") params.muted = entry.muted;
    deps.bridge.report("room_entry", params);
  }

  async function entryErrorCode(): Promise<unknown> {
    try {
      return record(await deps.store.pageRequest("/api/state"))?.entry_error;
    } catch {
      return null;
    }
  }

  async function doEntry(): Promise<void> {
    const frame = dialogs();
    const form = frame.form;
    const v = view();
    if (!v.canGo) return;
    const args = joinArguments(entry.card, v.seat, {invite: entry.invite, muted: entry.muted, typed: form.code});
    report(true, v);
    form.busy = true;
    form.error = "";
    frame.renderHallDialog();
    const from = entry.from;
    try {
      await deps.store.pageRequest("/api/join", args);
      if (v.seat !== "player" || v.liveNote) deps.store.liveConfirmed = true;
      deps.area("roomEntry").enterRoom(v.seat === "player" || v.seat === "gm" ? {create: false, from} : {create: false, from, seat: v.seat});
    } catch (e) {
      // The engine's refusal says "failed"; the service's own word on an invitation is its entry error.
      form.error = entry.invite && (invitationGone(e) || invitationGone(await entryErrorCode())) ? ENTRY_TEXT.inviteGone : errorMessage(e);
    }
    form.busy = false;
    frame.renderHallDialog();
  }

  // ---- the area ------------------------------------------------------------------------

  function openEntryDialog(room: HallRoom, from: EntryFrom, options: EntryOptions = {}): void {
    dialogs().openHallDialog("entry", from, {card: room, from, invited: options.invited === true, invite: options.invite === true, code: options.code ?? ""});
  }

  function initHallDialog(kind: RoomEntryDialog, box: HTMLElement, options: Record<string, unknown>): void {
    if (kind === "join") {
      if (join === null) buildJoin(box);
      return;
    }
    if (entryEls === null) buildEntry(box);
    const card = record(options.card);
    entry.card = card !== null && typeof card.id === "number" ? (card as unknown as HallRoom) : null;
    entry.from = typeof options.from === "string" ? options.from : "code";
    entry.invited = options.invited === true;
    entry.invite = options.invite === true;
    entry.picked = null;
    entry.muted = mutedFromStorage(deps.storage.readText(ENTRY_MUTE_KEY));
    entry.wantAudio = false;
    entry.tone = false;
    entry.toneMsg = "";
    resetWatch(entry.watch);
    entry.reported = false;
    entry.sig = "";
  }

  function renderHallDialog(kind: RoomEntryDialog, _box: HTMLElement): void {
    if (kind === "join") renderJoin();
    else renderEntry();
  }

  function hallDialogEnter(kind: RoomEntryDialog): void {
    if (kind === "join") void doJoin();
    else void doEntry();
  }

  function hallDialogAction(kind: RoomEntryDialog, action: string, target: HTMLElement): void {
    if (kind === "join") {
      if (action === "do-join") void doJoin();
      return;
    }
    switch (action) {
      case "do-entry":
        void doEntry();
        return;
      case "seat": {
        const seat = target.dataset.seat as Seat | undefined;
        if (seat === undefined || !SEATS.includes(seat) || dialogs().form.busy) return;
        if (!view().offered.includes(seat)) return;
        entry.picked = seat;
        dialogs().renderHallDialog();
        return;
      }
      default:
        audioAction(action, entry);
    }
  }

  function hallDialogClosed(kind: RoomEntryDialog, byUser: boolean): void {
    if (kind !== "entry") return;
    entry.wantAudio = false;
    if (byUser) report(false, view());
  }

  function freshOpen(): void {
    const seq = dialogs().joinSeq;
    if (openCheck.token !== null && seq.current(openCheck.token)) return;
    // Each opening of the open form starts its own check; the sequence moves on every opening and closing.
    openCheck.token = seq.next();
    openCheck.tone = false;
    openCheck.toneMsg = "";
    resetWatch(openCheck.watch);
  }

  function renderOpenAudio(element: HTMLElement): void {
    if (openAudio === null || openAudio.el.parentElement !== element) {
      openAudio = audioBlock(true);
      element.removeAttribute("data-placeholder");
      element.replaceChildren(openAudio.el);
    }
    freshOpen();
    drawAudio(openAudio, openCheck);
  }

  function tickOpenAudio(element: HTMLElement): void {
    if (openAudio === null || openAudio.el.parentElement !== element) renderOpenAudio(element);
    freshOpen();
    watchStep(openCheck);
    drawAudio(openAudio!, openCheck);
  }

  return {
    openEntryDialog,
    initHallDialog,
    renderHallDialog,
    hallDialogEnter,
    hallDialogAction,
    hallDialogClosed,
    tickHallDialog: (kind) => {
      if (kind === "entry" && shown() === "entry") tickEntry();
    },
    entryNeedsCode: () => shown() === "entry" && view().needsCode,
    hallDialogWantsAudio: () => shown() === "open" || (shown() === "entry" && entry.wantAudio),
    renderOpenAudio,
    tickOpenAudio,
    seatView: () => (shown() === "entry" ? view() : null),
  };
}
