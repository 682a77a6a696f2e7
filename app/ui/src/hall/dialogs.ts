// The hall's dialog frame: one registry of dialog kinds, one shared form, one
// key handler and one render step the frame loop runs every animation frame.
// The dialogs live in the hall root, each in its own dimmed layer, built the
// first time it opens. The small confirmations (closing a room, signing out,
// the community invitation) are here; the open form is open_form.ts; the
// join and entry dialogs are the room entry's, reached through its area.
import type {Deps, HallDialogs, RoomEntryDialog} from "../areas";
import type {EngineState} from "../bridge/bridge";
import {createH, type H} from "../core/dom";
import {Generation} from "../core/generation";
import {closeRoom} from "../core/room";
import type {PageLinks} from "../host/app_info";
import {openPanelKind} from "../panels/panels";
import {communityGlyph, configuredCommunities} from "./community";
import {newHallDialogState, newHallForm, type EntryFrom, type HallDialogKind, type HallForm} from "./hall_state";
import {createOpenDialog} from "./open_form";
import {openingShown} from "./open_model";
import {codeCharacter, extractRoomCode, ROOM_CODE_LENGTH} from "./room_code";

export const UNREGISTERED = "沒登記的視窗:";
export const CLOSE_FAILED = "關房失敗,等一下再試。";
export const COMMUNITY_HIDE_KEY = "tv-community-hide";
const CONFIRM_HINT = "方向鍵移動 · 空白鍵或 Enter 按下 · Esc 取消";

/** One kind of hall dialog: its frame properties and its own steps. */
export interface DialogKind {
  /** Shows the shared error line and takes part in the form's render and tick. */
  form: boolean;
  backdropCloses: boolean;
  codeKeys(): boolean;
  /** The dialog's content, made once, inside the dialog box. */
  build(h: H, box: HTMLElement): void;
  init?(from: EntryFrom, options: Record<string, unknown>): void;
  render?(): void;
  tick?(): void;
  enter?(): void;
  /** true: used; false: not used, and nothing else may take it; undefined: the frame goes on. */
  key?(event: KeyboardEvent): boolean | undefined;
  onClose?(byUser: boolean): void;
  /** What takes the focus when the dialog opens. */
  focus(): HTMLElement | null;
  /** Its own `data-hall` actions; false for one it does not know. */
  action?(name: string, target: HTMLElement): boolean;
}

/** What a dialog kind sees of the frame. */
export interface DialogFrame {
  readonly deps: Deps;
  readonly form: HallForm;
  readonly openSeq: Generation;
  /** The engine is there (its snapshot has `mode`). */
  engine(): boolean;
  snapshot(): EngineState | null;
  render(): void;
  close(byUser: boolean): void;
  /** The dialog box of a kind, once built. */
  box(kind: HallDialogKind): HTMLElement | null;
  /**
   * Makes `kind` the dialog that shows, closing another (not by the user)
   * without touching `busy` or the sequences: the preparation scene takes
   * over while a join or an opening runs.
   */
  takeOver(kind: HallDialogKind): HTMLElement | null;
}

export interface HallDialogArea extends HallDialogs {
  readonly joinSeq: Generation;
  readonly openSeq: Generation;
  renderHallDialog(): void;
  enterCodeKey(char: string | null): void;
  /** The dialog box of a kind, once built (tests and screenshots). */
  box(kind: HallDialogKind): HTMLElement | null;
}

const ARROWS: Record<string, [number, number]> = {ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1]};

function hiddenWithin(el: Element, stop: Element): boolean {
  for (let at: Element | null = el; at !== null && at !== stop.parentElement; at = at.parentElement) {
    if (at instanceof HTMLElement && at.hidden) return true;
  }
  return false;
}

/**
 * The button an arrow moves to: among the others, the one whose centre is
 * nearest by the distance along the arrow (more than 1 px that way) plus
 * twice the distance across it; null when none lies that way.
 */
export function spatialNext(from: DOMRect, candidates: ReadonlyArray<{el: HTMLElement; rect: DOMRect}>, dir: readonly [number, number]): HTMLElement | null {
  const cx = from.left + from.width / 2;
  const cy = from.top + from.height / 2;
  let best: HTMLElement | null = null;
  let bestScore = Infinity;
  for (const {el, rect} of candidates) {
    const dx = rect.left + rect.width / 2 - cx;
    const dy = rect.top + rect.height / 2 - cy;
    const along = dir[0] !== 0 ? dx * dir[0] : dy * dir[1];
    const across = dir[0] !== 0 ? Math.abs(dy) : Math.abs(dx);
    if (along <= 1) continue;
    const score = along + 2 * across;
    if (score < bestScore) {
      bestScore = score;
      best = el;
    }
  }
  return best;
}

function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === "string" ? e : "";
}

export function createHallDialogs(deps: Deps): HallDialogArea {
  const doc = deps.win.document;
  const h = createH(doc);
  const state = newHallDialogState();
  const form = newHallForm();
  const joinSeq = new Generation();
  const openSeq = new Generation();
  const layers = new Map<HallDialogKind, {layer: HTMLElement; box: HTMLElement; error: HTMLElement | null}>();
  const entryDialogs = () => deps.area("entryDialogs");
  let links: PageLinks | null = null;
  void deps.appInfo.links().then((value) => (links = value));
  let communityShown = false;

  const frame: DialogFrame = {
    deps,
    form,
    openSeq,
    engine: () => deps.store.state !== null && deps.store.state.mode !== undefined,
    snapshot: () => deps.store.state,
    render: () => renderHallDialog(),
    close: (byUser) => closeHallDialog(byUser),
    box: (kind) => layers.get(kind)?.box ?? null,
    takeOver(kind) {
      const made = built(kind);
      if (made === null) return null;
      const current = state.dialog;
      if (current !== null && current !== kind) kindOf(current).onClose?.(false);
      state.dialog = kind;
      for (const [k, {layer}] of layers) layer.hidden = k !== kind;
      return made.box;
    },
  };

  // ---- the registry ------------------------------------------------------

  const entryKind = (kind: RoomEntryDialog, enter: () => void, codeKeys: () => boolean): DialogKind => ({
    form: true,
    backdropCloses: false,
    codeKeys,
    build: (hh, box) => box.appendChild(hh("div", {class: "hall-dialog-body", "data-placeholder": "entryDialogs"})),
    init: (_from, options) => entryDialogs().initHallDialog(kind, layers.get(kind)!.box, options),
    render: () => entryDialogs().renderHallDialog(kind, layers.get(kind)!.box),
    tick: () => entryDialogs().tickHallDialog(kind),
    enter,
    onClose: (byUser) => entryDialogs().hallDialogClosed(kind, byUser),
    focus: () => {
      const box = layers.get(kind)!.box;
      return (
        box.querySelector<HTMLElement>('[data-seat][aria-checked="true"]') ??
        box.querySelector<HTMLElement>("input, button:not([disabled])")
      );
    },
    action: (name, target) => {
      entryDialogs().hallDialogAction(kind, name, target);
      return true;
    },
  });

  // Enter on a focused button of the dialog presses it.
  const pressFocused = (kind: HallDialogKind): boolean => {
    const box = layers.get(kind)?.box;
    const focused = doc.activeElement;
    if (!box || !(focused instanceof HTMLButtonElement) || !box.contains(focused) || focused.disabled) return false;
    focused.click();
    return true;
  };

  const registry = new Map<HallDialogKind, DialogKind>([
    ["open", createOpenDialog(frame)],
    ["join", entryKind("join", () => entryDialogs().hallDialogEnter("join"), () => true)],
    [
      "entry",
      entryKind(
        "entry",
        () => {
          const focused = doc.activeElement;
          if (focused instanceof HTMLElement && focused.matches('[data-hall="close"], [data-hall="cancel"]') && pressFocused("entry")) return;
          entryDialogs().hallDialogEnter("entry");
        },
        () => entryDialogs().entryNeedsCode(),
      ),
    ],
    ["close", closeDialog()],
    ["logout", logoutDialog()],
    ["community", communityDialog()],
  ]);

  function kindOf(kind: HallDialogKind | string): DialogKind {
    const found = registry.get(kind as HallDialogKind);
    if (!found) throw new Error(UNREGISTERED + kind);
    return found;
  }

  // ---- building ------------------------------------------------------------

  function built(kind: HallDialogKind): {layer: HTMLElement; box: HTMLElement; error: HTMLElement | null} | null {
    const kept = layers.get(kind);
    if (kept) {
      if (state.el !== null && kept.layer.parentElement !== state.el) state.el.appendChild(kept.layer);
      return kept;
    }
    if (state.el === null) return null;
    const def = kindOf(kind);
    const box = h("div", {class: `hl-dialog hall-dialog hall-dialog-${kind}`, role: "dialog", "aria-modal": "true", "aria-labelledby": `hall-dialog-${kind}-title`});
    const layer = h("div", {class: "hall-dialog-layer overlay overlay-dim", "data-dialog": kind, hidden: true}, box);
    def.build(h, box);
    let error: HTMLElement | null = null;
    if (def.form) {
      error = box.querySelector<HTMLElement>(".hall-dialog-error");
      if (error === null) {
        error = h("p", {class: "hall-dialog-error", role: "alert", hidden: true});
        box.appendChild(error);
      }
    }
    layer.addEventListener("click", (event) => onClick(kind, layer, event));
    state.el.appendChild(layer);
    const made = {layer, box, error};
    layers.set(kind, made);
    return made;
  }

  // ---- dispatch ------------------------------------------------------------

  function onClick(kind: HallDialogKind, layer: HTMLElement, event: Event): void {
    const target = event.target;
    if (!(target instanceof Element)) return;
    if (target === layer) {
      if (kindOf(kind).backdropCloses) closeHallDialog(true);
      return;
    }
    const pick = target.closest<HTMLElement>("[data-pick]");
    const seat = target.closest<HTMLElement>("[data-seat]");
    const act = target.closest<HTMLElement>("[data-hall]");
    if (act !== null && layer.contains(act)) {
      // The dialog's own: the hall's handler around it must not read them again.
      event.stopPropagation();
      if (!(act instanceof HTMLButtonElement && act.disabled)) runAction(kind, act.dataset.hall ?? "", act);
      return;
    }
    if (pick !== null && layer.contains(pick)) {
      event.stopPropagation();
      kindOf(kind).action?.("pick", pick);
      return;
    }
    if (seat !== null && layer.contains(seat)) {
      event.stopPropagation();
      if (kind === "join" || kind === "entry") entryDialogs().hallDialogAction(kind, "seat", seat);
    }
  }

  function runAction(kind: HallDialogKind, name: string, target: HTMLElement): void {
    switch (name) {
      case "close":
        closeHallDialog(true);
        return;
      case "delete":
        enterCodeKey(null);
        return;
      default:
        if (kindOf(kind).action?.(name, target)) return;
        // The preparation scene's buttons sit in the open form.
        if (kind === "open") deps.area("prepScene").action(name, target);
    }
  }

  // ---- opening and closing -------------------------------------------------

  function openHallDialog(kind: HallDialogKind, from: EntryFrom = "code", options: Record<string, unknown> = {}): void {
    const def = kindOf(kind);
    const made = built(kind);
    if (made === null) {
      deps.bridge.logError("大廳視窗", `${kind}: no hall root yet`);
      return;
    }
    joinSeq.next();
    openDialog().endScene();
    state.dialog = kind;
    if (kind !== "open" && kind !== "entry") {
      form.code = "";
      form.joinFrom = from;
    }
    if (kind === "entry") form.code = typeof options.code === "string" ? options.code.slice(0, ROOM_CODE_LENGTH) : "";
    def.init?.(from, options);
    form.error = "";
    form.busy = false;
    const name = made.box.querySelector<HTMLInputElement>("input.hall-open-name");
    if (name) name.value = "";
    renderHallDialog();
    def.focus()?.focus();
  }

  function closeHallDialog(byUser: boolean): void {
    const current = state.dialog;
    if (form.busy && (current === "close" || current === "entry")) return;
    joinSeq.next();
    openSeq.next();
    if (current !== null) kindOf(current).onClose?.(byUser);
    openDialog().endScene();
    state.dialog = null;
    form.busy = false;
    for (const {layer} of layers.values()) layer.hidden = true;
  }

  function openCloseRoomDialog(roomId: number, asGM: boolean): void {
    openHallDialog("close");
    if (state.dialog !== "close") return;
    form.closing = roomId;
    form.closingAsGM = asGM;
  }

  // ---- render and frame ----------------------------------------------------

  function renderHallDialog(): void {
    for (const [kind, {layer}] of layers) layer.hidden = kind !== state.dialog;
    if (state.dialog === null) return;
    const def = kindOf(state.dialog);
    const made = layers.get(state.dialog);
    if (!made) return;
    if (def.form) {
      const notice = deps.area("hallNotice").current();
      if (notice && !form.busy && form.error === "") {
        form.error = notice;
        deps.area("scenes").dismissNotice();
      }
      if (made.error) {
        made.error.textContent = form.error;
        made.error.hidden = form.error === "";
      }
    }
    def.render?.();
  }

  function frameStep(now: number): void {
    const kind = state.dialog;
    const def = kind === null ? null : kindOf(kind);
    def?.tick?.();
    // While the preparation scene runs it is all this frame does.
    if (openDialog().frame(kind === "open", now)) return;
    if (def?.form && !form.busy && form.error === "" && deps.area("hallNotice").current()) renderHallDialog();
  }

  const openDialog = () => registry.get("open") as ReturnType<typeof createOpenDialog>;

  // ---- keys ------------------------------------------------------------------

  function enterCodeKey(char: string | null): void {
    if (state.dialog === null || form.busy || !kindOf(state.dialog).codeKeys()) return;
    form.code = char === null ? form.code.slice(0, -1) : (form.code + char).slice(0, ROOM_CODE_LENGTH);
    form.error = "";
    renderHallDialog();
  }

  function moveFocus(kind: HallDialogKind, dir: readonly [number, number]): void {
    const box = layers.get(kind)?.box;
    if (!box) return;
    const buttons = Array.from(box.querySelectorAll<HTMLButtonElement>("button")).filter((b) => !b.disabled && !hiddenWithin(b, box));
    if (buttons.length === 0) return;
    // From the focused button, or the field being typed in; else the first button takes the focus.
    const focused = doc.activeElement;
    if (!(focused instanceof HTMLElement) || focused === doc.body || !box.contains(focused)) {
      buttons[0]!.focus();
      return;
    }
    const others = buttons.filter((b) => b !== focused).map((el) => ({el, rect: el.getBoundingClientRect()}));
    spatialNext(focused.getBoundingClientRect(), others, dir)?.focus();
  }

  function hallDialogKey(event: KeyboardEvent): boolean {
    const kind = state.dialog;
    if (kind === null) return false;
    const def = kindOf(kind);
    // An input method's keys (Escape and Enter among them) are its own while it composes.
    if (event.isComposing || event.keyCode === 229) return false;
    const used = (): true => {
      event.preventDefault();
      return true;
    };
    if (event.key === "Escape") {
      if (form.busy && openingShown(deps.store.state?.opening)) openDialog().cancelOpen();
      else closeHallDialog(true);
      return used();
    }
    if (!def.form) return false;
    const own = def.key?.(event);
    if (own === true) return used();
    if (own === false) return false;
    if (event.key === "Enter") {
      if (kind === "close" || kind === "logout") pressFocused(kind);
      else def.enter?.();
      return used();
    }
    const dir = ARROWS[event.key];
    if (dir) {
      // Left and Right stay with a text field: they move its caret.
      const typing = event.target instanceof HTMLInputElement && event.target.type === "text";
      if (typing && dir[0] !== 0) return false;
      moveFocus(kind, dir);
      return used();
    }
    if (def.codeKeys() && !event.ctrlKey && !event.metaKey) {
      if (event.key === "Backspace") {
        enterCodeKey(null);
        return used();
      }
      const char = codeCharacter(event.key);
      if (char !== null) {
        enterCodeKey(char);
        return used();
      }
    }
    return false;
  }

  // A paste anywhere while the hall shows a dialog that takes codes fills the code in.
  doc.addEventListener(
    "paste",
    (event) => {
      const kind = state.dialog;
      if (kind === null || !deps.area("hallPresence").hallShows() || !kindOf(kind).codeKeys()) return;
      const text = event.clipboardData?.getData("text/plain") ?? "";
      event.preventDefault();
      form.code = extractRoomCode(text);
      form.error = "";
      renderHallDialog();
    },
    true,
  );

  // ---- closing a room --------------------------------------------------------

  function closeDialog(): DialogKind {
    let buttons: HTMLButtonElement[] = [];
    let cancel: HTMLButtonElement | null = null;
    const doClose = async (): Promise<void> => {
      const id = form.closing;
      if (form.busy || !id) return;
      form.busy = true;
      form.error = "";
      renderHallDialog();
      try {
        await closeRoom(deps.bridge, id, form.closingAsGM);
      } catch (e) {
        form.busy = false;
        form.error = errorMessage(e) || CLOSE_FAILED;
        renderHallDialog();
        return;
      }
      form.closing = 0;
      deps.area("hall").forgetClosedRoom(id);
      form.busy = false;
      closeHallDialog(false);
    };
    return {
      form: true,
      backdropCloses: false,
      codeKeys: () => false,
      build(hh, box) {
        cancel = hh("button", {type: "button", class: "hl-button hall-dialog-cancel", "data-hall": "close"}, "取消") as HTMLButtonElement;
        const go = hh("button", {type: "button", class: "hl-button hall-red hall-dialog-go", "data-hall": "do-close"}, "關房") as HTMLButtonElement;
        buttons = [cancel, go];
        box.append(
          hh("h2", {class: "hall-dialog-title", id: "hall-dialog-close-title"}, "關掉這間練團室?"),
          hh("p", {class: "hall-dialog-text"}, "關掉這間練團室?房裡的人都會回到大廳。"),
          hh("p", {class: "hall-dialog-error", role: "alert", hidden: true}),
          hh("div", {class: "hall-dialog-buttons"}, cancel, go),
          hh("p", {class: "hall-dialog-hint"}, CONFIRM_HINT),
        );
      },
      render() {
        for (const b of buttons) b.disabled = form.busy;
      },
      focus: () => cancel,
      action(name) {
        if (name !== "do-close") return false;
        void doClose();
        return true;
      },
    };
  }

  // ---- signing out -----------------------------------------------------------

  function logoutDialog(): DialogKind {
    let cancel: HTMLButtonElement | null = null;
    let text: HTMLElement | null = null;
    return {
      form: true,
      backdropCloses: false,
      codeKeys: () => false,
      build(hh, box) {
        cancel = hh("button", {type: "button", class: "hl-button hall-dialog-cancel", "data-hall": "close"}, "取消") as HTMLButtonElement;
        text = hh("p", {class: "hall-dialog-text"});
        box.append(
          hh("h2", {class: "hall-dialog-title", id: "hall-dialog-logout-title"}, "登出 Google 帳號?"),
          text,
          hh("p", {class: "hall-dialog-small"}, "只是登出，不會刪掉帳號，名字、衣櫃、開著的房間都還在。要換另一個 Google 帳號，也是先登出再登入。"),
          hh("p", {class: "hall-dialog-error", role: "alert", hidden: true}),
          hh("div", {class: "hall-dialog-buttons"}, cancel, hh("button", {type: "button", class: "hl-button hall-red hall-dialog-go", "data-hall": "do-logout"}, "登出")),
          hh("p", {class: "hall-dialog-hint"}, CONFIRM_HINT),
        );
      },
      render() {
        const account = deps.store.state?.account;
        const name = typeof account === "object" && account !== null ? (account as {display_name?: unknown}).display_name : undefined;
        const shown = typeof name === "string" && name !== "" ? `(${name})` : "";
        text!.textContent = `登出後，這台電腦不會再記住你的 Google 帳號${shown},下次打開 Tova Lune 要重新用 Google 登入。`;
      },
      focus: () => cancel,
      action(name) {
        if (name !== "do-logout") return false;
        closeHallDialog(false);
        void deps.area("boot").signOut();
        return true;
      },
    };
  }

  // ---- the community invitation -----------------------------------------------

  function communityDialog(): DialogKind {
    let close: HTMLButtonElement | null = null;
    let hide: HTMLInputElement | null = null;
    return {
      form: false,
      backdropCloses: true,
      codeKeys: () => false,
      build(hh, box) {
        close = hh("button", {type: "button", class: "hall-dialog-x", "data-hall": "close", title: "關閉", "aria-label": "關閉"}, "×") as HTMLButtonElement;
        hide = hh("input", {type: "checkbox", class: "hall-community-hide"}) as HTMLInputElement;
        const list = hh("div", {class: "hall-community-links"});
        for (const site of configuredCommunities(links ?? {})) {
          const link = hh(
            "a",
            {class: "hall-link hall-community-link", href: site.href, target: "_blank", rel: "noopener", "data-site": site.id, "data-from": "popup"},
            hh("span", {class: "hall-community-name"}, site.name),
          );
          link.prepend(communityGlyph(doc, site));
          list.appendChild(link);
        }
        box.append(
          hh("div", {class: "hall-dialog-head"}, hh("h2", {class: "hall-dialog-title", id: "hall-dialog-community-title"}, "來社群逛逛"), close),
          hh("p", {class: "hall-dialog-text"}, "公告、揪團、回報問題都在這裡，順手追蹤一下～"),
          list,
          hh("label", {class: "hall-community-check"}, hide, "下次別再出現"),
          hh("p", {class: "hall-dialog-hint"}, "Esc 關閉 · 勾「下次別再出現」就不會再跳"),
        );
      },
      onClose(byUser) {
        const hidden = hide?.checked === true;
        if (hidden) deps.storage.writeText(COMMUNITY_HIDE_KEY, "1");
        if (byUser) deps.bridge.report("social_popup_close", {hide: hidden});
      },
      focus: () => close,
    };
  }

  function checkCommunity(): void {
    if (communityShown || state.dialog !== null || links === null) return;
    if (configuredCommunities(links).length === 0) return;
    const presence = deps.area("hallPresence");
    if (!presence.hallShows() || deps.store.state?.signed_in !== true) return;
    if (openPanelKind() !== null || presence.firstVisit()) return;
    if (state.el === null) return;
    if (deps.storage.readText(COMMUNITY_HIDE_KEY) === "1") {
      // Asked not to see it again: nothing to look at for the rest of the run.
      communityShown = true;
      return;
    }
    communityShown = true;
    openHallDialog("community");
  }

  return {
    state,
    form,
    joinSeq,
    openSeq,
    openHallDialog,
    closeHallDialog,
    openCloseRoomDialog,
    hallDialogKey,
    frameStep,
    checkCommunity,
    rememberScene: (info, fromOwnRoom) => openDialog().rememberScene(info, fromOwnRoom),
    renderHallDialog,
    enterCodeKey,
    box: (kind) => layers.get(kind)?.box ?? null,
  };
}
