import {placeholder, type Deps} from "../areas";
import {createH} from "../core/dom";
import {memberId, members as roomMembers, record, roomState, text, type RoomMember} from "../core/snapshot";
import {buildConfirm, renderConfirm} from "./exit_view";
import {
  askNotice,
  askTexts,
  canAskToMix,
  chooseNotice,
  COPIED_MS,
  copySeat,
  fohLabel,
  isLive,
  listenLink,
  liveButtonState,
  liveStream,
  LIVE_TEXTS,
  ownOpenRoom,
  pendingShows,
  statusLines,
  type AskOffer,
  type ChosenFoh,
  type LivePending,
} from "./live";
import {AUDIENCE_MODE_FLAG} from "./roles";
import type {ViewContext} from "./view_types";

// The live broadcast's sidebar controls (the button with its confirmation,
// the status line, the listen link) and the host's memory of whom he asked
// to mix, which the strip's picker, the status line and the user card read.

export interface LiveControls {
  /** Every sidebar frame: the live button, the status line and the copy button, each as the role allows. */
  renderLiveControls(sidebar: HTMLElement, view: ViewContext): void;
  /** The live button's click: opens the confirmation. */
  askLive(): void;
  copyListenLink(): Promise<void>;
  /** The room read's `foh_account_id` (the sidebar's room information). */
  rememberFoh(accountId: string | null): void;
  /** The strip's menu; resolves once the service answered. */
  chooseFoh(account: string | null): Promise<void>;
  /** The user card's "ask to mix". */
  askToMix(account: string, name: string, member: RoomMember | null, where: "studio" | "hall"): Promise<void>;
  canAskToMix(account: string, member: RoomMember | null, where: "studio" | "hall"): AskOffer;
  /** The front-of-house text; null for none. */
  fohLabel(): string | null;
  refreshChosenFoh(where: "studio" | "hall", key: string): void;
  /** The choice remembered for this room that is not the front of house yet. */
  pendingChoice(): {account: string; name: string | null} | null;
  /** A game master in the room who is not its host, or the audience-mode flag. */
  liveFeatures(): boolean;
}

interface AccountFlags {
  flags(): readonly string[];
}

const message = (e: unknown, fallback: string): string => {
  const m = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  return m !== "" ? m : fallback;
};

export function createLiveControls(deps: Deps): LiveControls {
  const {bridge, clock, store, win} = deps;
  const doc = win.document;
  const h = createH(doc);
  const flags = placeholder<AccountFlags>("accountFlags", {flags: () => []}, deps);
  const notice = (line: string): void => deps.area("hallNotice").show(line);

  const ask = {open: false, stop: false, busy: false, error: "", pending: null as LivePending | null};
  let askEl: HTMLElement | null = null;
  let chosen: ChosenFoh = {room: null, account: null, name: null, gen: 0, key: ""};
  let copied: {until: number; stream: string} | null = null;
  let listenPage: string | null = null;
  let lastFoh: {room: number | null; foh: number | null} = {room: null, foh: null};
  const last = new Map<string, unknown>();
  // Without the configured page there is no link to copy, and the button stays hidden.
  Promise.resolve()
    .then(() => deps.appInfo.links())
    .then(
      (links) => (listenPage = links?.listen_page ?? null),
      () => undefined,
    );

  const roomId = (): number | null => (store.live ? memberId(store.state?.room_id) : null);
  const view = (): ViewContext => deps.area("roomRoles").view();
  const liveFeatures = (): boolean => view().gm || flags.flags().includes(AUDIENCE_MODE_FLAG);
  const button = () => liveButtonState({engine: bridge.native && store.live, state: store.state, view: view(), liveFeatures: liveFeatures(), pending: ask.pending, now: clock.now()});

  const remember = (next: Omit<ChosenFoh, "gen" | "key">): void => {
    chosen = {...next, gen: chosen.gen + 1, key: chosen.key};
  };

  /** Re-reads the room's front of house, unless the memory changed meanwhile. */
  const reread = (room: number): void => {
    if (!bridge.native) return;
    const gen = chosen.gen;
    bridge.apiCall("GET", "/v1/rooms/{id}", {params: {id: room}}).then(
      (reply: unknown) => {
        if (chosen.gen !== gen) return;
        const account = text(record(reply)?.foh_account_id);
        remember({room, account, name: account !== null && account === chosen.account ? chosen.name : null});
      },
      (e: unknown) => bridge.logError("音控", e),
    );
  };

  // ---- the confirmation -------------------------------------------------------
  const confirmEl = (): HTMLElement => {
    askEl ??= buildConfirm(doc, {id: "live-ask", attr: "live", cancel: "cancel", go: "go", goLabel: LIVE_TEXTS.goOpen, text: "", textId: "live-ask-text", onAct: (a) => act(a)});
    return askEl;
  };
  const drawAsk = (): void => {
    if (askEl) renderConfirm(askEl, ask);
  };
  const close = (): void => {
    ask.open = false;
    ask.error = "";
    drawAsk();
  };
  const act = (action: string): void => {
    if (action === "cancel") {
      if (!ask.busy) close();
      return;
    }
    if (action === "go") void go();
  };
  const go = async (): Promise<void> => {
    const id = roomId();
    if (!ask.open || ask.busy || id === null || !bridge.native) return;
    const stop = ask.stop;
    ask.busy = true;
    ask.error = "";
    drawAsk();
    try {
      await bridge.apiCall(stop ? "DELETE" : "PUT", "/v1/rooms/{id}/live", {params: {id}});
      ask.pending = {on: !stop, at: clock.now()};
      ask.busy = false;
      close();
    } catch (e) {
      ask.busy = false;
      ask.error = message(e, LIVE_TEXTS.failed);
      drawAsk();
    }
  };

  const askLive = (): void => {
    const b = button();
    if (b === null || b.lock !== null || ask.busy) return;
    const el = confirmEl();
    ask.stop = isLive(store.state);
    ask.open = true;
    ask.error = "";
    const t = askTexts(ask.stop);
    const para = el.querySelector("#live-ask-text");
    if (para) {
      if (ask.stop) para.replaceChildren(t.text);
      else para.replaceChildren(LIVE_TEXTS.askOpen, h("br"), LIVE_TEXTS.askOpenMore);
    }
    const goButton = el.querySelector<HTMLElement>('[data-live="go"]');
    if (goButton) goButton.textContent = t.go;
    drawAsk();
    el.querySelector<HTMLElement>('[data-live="cancel"]')?.focus();
  };

  // ---- every frame ------------------------------------------------------------
  const put = (key: string, value: unknown, write: () => void): void => {
    if (last.has(key) && last.get(key) === value) return;
    last.set(key, value);
    write();
  };

  const followFoh = (): void => {
    const room = roomId();
    const foh = memberId(roomState(store.state)?.foh);
    const before = lastFoh;
    lastFoh = {room, foh};
    if (room === null || before.room !== room) return;
    if (before.foh !== null && foh === null && chosen.room === room) reread(room);
  };

  const renderLiveControls = (sidebar: HTMLElement, v: ViewContext): void => {
    followFoh();
    const roles = deps.area("roomRoles");
    const list = roles.panels(v.role).sidebar;
    const state = store.state;
    const now = clock.now();
    const b = bridge.native && store.live ? liveButtonState({engine: true, state, view: v, liveFeatures: v.gm || flags.flags().includes(AUDIENCE_MODE_FLAG), pending: ask.pending, now}) : null;
    if (ask.pending !== null && !pendingShows(ask.pending, isLive(state), now)) ask.pending = null;
    const liveButton = sidebar.querySelector<HTMLButtonElement>('[data-sb="live"]');
    if (liveButton && roles.isShown(list, "live")) {
      const sig = b === null ? "" : `${b.text}|${b.on}|${b.lock}|${ask.busy}`;
      put("live", sig, () => {
        liveButton.hidden = b === null;
        if (b === null) return;
        liveButton.textContent = b.text;
        liveButton.classList.toggle("on", b.on);
        liveButton.setAttribute("aria-pressed", String(b.on));
        liveButton.disabled = b.lock !== null || ask.busy;
        if (b.lock !== null) liveButton.setAttribute("data-tip", b.lock);
        else liveButton.removeAttribute("data-tip");
      });
    } else if (liveButton && !liveButton.hidden) {
      liveButton.hidden = true;
      last.delete("live");
    }
    if (ask.open && !ask.busy && (b === null || b.lock !== null)) close();

    const status = sidebar.querySelector<HTMLElement>("#sb-live") ?? doc.getElementById("sb-live");
    if (status) {
      const lines = statusLines(state, label(), v.hidden);
      put("status", lines === null ? "" : lines.join("\n"), () => {
        status.hidden = lines === null;
        if (lines === null) status.replaceChildren();
        else if (lines[1] === null) status.replaceChildren(lines[0]);
        else status.replaceChildren(lines[0], h("br"), lines[1]);
      });
    }

    const copy = sidebar.querySelector<HTMLButtonElement>('[data-sb="live-copy"]');
    if (copy) {
      const stream = liveStream(state);
      const link = roles.isShown(list, "live-copy") ? listenLink(listenPage, stream) : null;
      const on = link !== null && copied !== null && copied.stream === stream && now < copied.until;
      put("copy", `${link}|${on}`, () => {
        copy.hidden = link === null;
        copy.textContent = on ? LIVE_TEXTS.copied : LIVE_TEXTS.copy;
        copy.classList.toggle("on", on);
      });
    }
  };

  // ---- the listen link ----------------------------------------------------------
  const copyListenLink = async (): Promise<void> => {
    const stream = liveStream(store.state);
    const link = listenLink(listenPage, stream);
    if (link === null || stream === null) return;
    try {
      if (bridge.native) await bridge.copyText(link);
      else await win.navigator.clipboard.writeText(link);
    } catch (e) {
      bridge.logError(LIVE_TEXTS.copyLog, e);
      notice(LIVE_TEXTS.copyFailed);
      return;
    }
    copied = {until: clock.now() + COPIED_MS, stream};
    bridge.report("live_link_copy", {seat: copySeat(view())});
  };

  // ---- the front of house ---------------------------------------------------------
  const memberOf = (account: string): RoomMember | null => (roomMembers(roomState(store.state)) ?? []).find((m) => text(m.account) === account) ?? null;

  const chooseFoh = async (account: string | null): Promise<void> => {
    const id = roomId();
    const v = view();
    if (id === null || !v.manage || v.preview || !bridge.native) return;
    const name = account === null ? null : text(memberOf(account)?.name);
    try {
      if (account === null) await bridge.apiCall("DELETE", "/v1/rooms/{id}/foh", {params: {id}});
      else await bridge.apiCall("PUT", "/v1/rooms/{id}/foh", {params: {id}, body: {account_id: account}});
    } catch (e) {
      notice(message(e, LIVE_TEXTS.failed));
      return;
    }
    remember({room: id, account, name});
    notice(chooseNotice(name, account));
  };

  const askRoom = (where: "studio" | "hall"): number | null => (where === "studio" ? roomId() : ownOpenRoom(store.state));

  const offer = (account: string, member: RoomMember | null, where: "studio" | "hall"): AskOffer =>
    canAskToMix({
      engine: bridge.native && store.live,
      account,
      member,
      where,
      ownAccount: text(record(store.state?.account)?.account_id),
      liveFeatures: liveFeatures(),
      view: view(),
      room: askRoom(where),
      chosen,
      state: store.state,
    });

  const askToMix = async (account: string, name: string, member: RoomMember | null, where: "studio" | "hall"): Promise<void> => {
    if (offer(account, member, where) !== "offered" || !bridge.native) return;
    const id = askRoom(where)!;
    try {
      await bridge.apiCall("PUT", "/v1/rooms/{id}/foh", {params: {id}, body: {account_id: account}});
    } catch (e) {
      notice(message(e, LIVE_TEXTS.failed));
      return;
    }
    remember({room: id, account, name});
    notice(askNotice(name, where === "studio" ? member : null));
  };

  const label = (): string | null => fohLabel(store.state, chosen, view().manage);

  return {
    renderLiveControls,
    askLive,
    copyListenLink,
    rememberFoh(accountId) {
      const id = roomId();
      if (id === null) return;
      remember({room: id, account: accountId, name: accountId !== null && accountId === chosen.account ? chosen.name : null});
    },
    chooseFoh,
    askToMix,
    canAskToMix: offer,
    fohLabel: label,
    refreshChosenFoh(where, key) {
      if (key === chosen.key) return;
      chosen = {...chosen, key};
      const id = askRoom(where);
      if (id !== null && bridge.native) reread(id);
    },
    pendingChoice() {
      const id = roomId();
      if (chosen.account === null || chosen.room !== id) return null;
      const room = roomState(store.state);
      const foh = (roomMembers(room) ?? []).find((m) => m.id === memberId(room?.foh));
      if (foh && text(foh.account) === chosen.account) return null;
      return {account: chosen.account, name: chosen.name};
    },
    liveFeatures,
  };
}
