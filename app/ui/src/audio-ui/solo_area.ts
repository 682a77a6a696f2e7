import type {Deps, Solo} from "../areas";
import type {EngineState} from "../bridge/bridge";
import {createH, type H} from "../core/dom";
import {drawText, textWidth} from "../gfx/text";
import {T} from "../world/camera";
import type {Character} from "../world/character";
import {
  characterLabel,
  entryLabel,
  entryLock,
  hostActions,
  maySend,
  orderRows,
  placePopup,
  popupSignature,
  soloActions,
  soloView,
  SOLO_TEXTS,
  type SoloAction,
  type SoloButton,
  type SoloView,
} from "./solo";
import {makeCanvas} from "../gfx/canvas";
import {drawTurnLabel, SpotlightCache, type Spot} from "./solo_draw";

// The solo queue's screen: the strip's entry and its pop-up, the sending of
// the member's turns, and the soloist's light and the turn labels in the
// room. The pop-up is rebuilt only when what it lists changed, keeping the
// focus on the same action across a rebuild, so a queue moving while the
// member tabs through it does not throw the focus away.

/** The frame's reading needs no seat: the labels and the light are everyone's. */
const ANY_SEAT = {mySeat: "audience", manage: false, manageLocked: false} as const;

export function createSolo(deps: Deps): Solo {
  const {bridge, store, win} = deps;
  const doc = win.document;
  const h: H = createH(doc);

  let open = false;
  let justOpened = false;
  let entrySig = "";
  let popSig = "";
  let lastSize = "";
  let pop: HTMLElement | null = null;
  let entry: HTMLButtonElement | null = null;
  let anchor: HTMLElement | null = null;
  let strip: HTMLElement | null = null;
  let stripHidden = true;
  let stripLock: string | null = null;

  const live = (): boolean => bridge.native;
  const view = (): SoloView | null => soloView(store.state, live(), deps.area("roomRoles").view());

  // The frame asks several times a frame: the view of one state object is made once.
  let frameState: EngineState | null | undefined;
  let frameCache: SoloView | null = null;
  const frameView = (): SoloView | null => {
    if (store.state !== frameState) {
      frameState = store.state;
      frameCache = soloView(store.state, live(), ANY_SEAT);
    }
    return frameCache;
  };

  const notice = (text: string): void => deps.area("hallNotice").show(text);

  const send = async (action: SoloAction, of?: number): Promise<void> => {
    if (!maySend(view(), action) || !bridge.native) return;
    try {
      await bridge.command("room.solo", of === undefined ? {action} : {action, of});
    } catch (e) {
      // The relay's record stays what it was: the view follows only the state.
      notice(e instanceof Error && e.message !== "" ? e.message : String(e));
    }
  };

  const button = (b: SoloButton, extra: string): HTMLButtonElement => {
    const el = h(
      "button",
      {type: "button", class: `solo-btn${b.primary ? " primary" : ""}${extra}`, "data-solo": b.action, ...(b.of === undefined ? {} : {"data-of": b.of})},
      b.text,
    ) as HTMLButtonElement;
    if (b.locked !== undefined) {
      el.disabled = true;
      el.title = b.locked;
    }
    return el;
  };

  const actionKey = (el: Element | null): string | null => {
    const b = el?.closest?.("[data-solo]");
    return b ? `${b.getAttribute("data-solo")}|${b.getAttribute("data-of") ?? ""}` : null;
  };

  const firstAction = (): HTMLButtonElement | null => (pop?.querySelector(".solo-actions button:not(:disabled), .solo-host button:not(:disabled)") as HTMLButtonElement | null) ?? null;

  const rebuild = (v: SoloView): void => {
    const p = pop!;
    const had = p.contains(doc.activeElement) ? actionKey(doc.activeElement) : null;
    const list = orderRows(v);
    const order =
      list.length === 0
        ? h("p", {class: "solo-empty"}, SOLO_TEXTS.empty)
        : h(
            "ol",
            {class: "solo-order", "aria-label": SOLO_TEXTS.order},
            ...list.map((r) => h("li", {class: `solo-row${r.now ? " now" : ""}${r.me ? " me" : ""}`}, h("span", {class: "solo-mark"}, r.mark), h("span", {class: "solo-name"}, r.name))),
          );
    const mine = h("div", {class: "solo-actions"}, ...soloActions(v).map((b) => button(b, "")));
    const host = hostActions(v);
    const hostLabel = v.host ? SOLO_TEXTS.host : SOLO_TEXTS.hostLocked;
    const hostBox = host.length === 0 ? null : h("div", {class: "solo-host", role: "group", "aria-label": hostLabel}, h("span", {class: "solo-host-title"}, hostLabel), ...host.map((b) => button(b, "")));
    p.replaceChildren(
      h(
        "div",
        {class: "solo-head"},
        h("span", {class: "solo-title"}, SOLO_TEXTS.title),
        h("button", {type: "button", class: "solo-close", "data-solo": "close", "aria-label": SOLO_TEXTS.closeLabel}, SOLO_TEXTS.close),
      ),
      order,
      mine,
      ...(hostBox ? [hostBox] : []),
      h("p", {class: "solo-note"}, SOLO_TEXTS.noteChime),
      h("p", {class: "solo-note"}, SOLO_TEXTS.noteOrder),
    );
    if (justOpened) {
      firstAction()?.focus();
      return;
    }
    if (had === null) return;
    const same = Array.from(p.querySelectorAll("[data-solo]")).find((el) => actionKey(el) === had) as HTMLButtonElement | undefined;
    if (same && !same.disabled) same.focus();
    else (firstAction() ?? entry)?.focus();
  };

  const place = (): void => {
    const p = pop!;
    p.style.width = "";
    const natural = p.getBoundingClientRect().width;
    const at = (anchor ?? entry)?.getBoundingClientRect();
    const top = strip?.getBoundingClientRect().top ?? win.innerHeight;
    const spot = placePopup({width: win.innerWidth, height: win.innerHeight}, natural, at ? at.right : win.innerWidth, top);
    if (spot.width !== null) p.style.width = `${spot.width}px`;
    p.style.right = `${spot.right}px`;
    p.style.bottom = `${spot.bottom}px`;
    p.style.maxHeight = `${spot.maxHeight}px`;
  };

  const close = (): void => {
    if (!open) return;
    open = false;
    popSig = "";
    if (pop) {
      pop.hidden = true;
      pop.replaceChildren();
    }
  };

  const onClick = (event: Event): void => {
    const target = (event.target as Element).closest?.("[data-solo]") as HTMLButtonElement | null;
    if (!target || target.disabled) return;
    const action = target.getAttribute("data-solo");
    if (action === "close") {
      toggle(false);
      entry?.focus();
      return;
    }
    const of = target.getAttribute("data-of");
    void send(action as SoloAction, of === null ? undefined : Number(of));
  };

  const onKey = (event: KeyboardEvent): void => {
    // An input method's Enter or Space picks its text, not the button.
    if ((event.key === "Enter" || event.key === " ") && (event.isComposing || event.keyCode === 229)) {
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      toggle(false);
      entry?.focus();
    }
  };

  const popOf = (s: HTMLElement): HTMLElement => {
    if (pop && s.contains(pop)) return pop;
    // The strip keeps a place for the pop-up; a strip without one gets it here.
    const found = s.querySelector(".solo-pop, .mx-solo-pop") as HTMLElement | null;
    const el = found ?? (h("div", {role: "dialog", "aria-label": SOLO_TEXTS.title, hidden: true}) as HTMLElement);
    el.classList.add("solo-pop");
    if (!found) s.append(el);
    el.addEventListener("click", onClick);
    el.addEventListener("keydown", onKey);
    return el;
  };

  const render = (): void => {
    if (!strip) return;
    const v = view();
    const found = strip.querySelector(".mix-strip-solo") as HTMLButtonElement | null;
    // The head rebuilds its buttons: a new entry is written whole.
    if (found !== entry) entrySig = "";
    entry = found;
    pop = popOf(strip);
    const gone = stripHidden || v === null;
    if (gone || !v.supported || stripLock !== null) close();
    if (entry) {
      const label = entryLabel(v, open);
      const title = stripLock ?? (v !== null && !v.supported ? SOLO_TEXTS.unsupported : "");
      const disabled = v === null || !v.supported || stripLock !== null;
      const sig = `${gone}|${label}|${title}|${disabled}|${open}`;
      if (sig !== entrySig) {
        entrySig = sig;
        entry.hidden = gone;
        entry.textContent = label;
        entry.disabled = disabled;
        if (title === "") entry.removeAttribute("title");
        else entry.title = title;
        entry.setAttribute("aria-expanded", String(open));
      }
    }
    if (!open || v === null) return;
    const sig = popupSignature(v);
    if (pop.hidden) pop.hidden = false;
    if (sig !== popSig) {
      popSig = sig;
      rebuild(v);
    }
    const size = `${win.innerWidth}x${win.innerHeight}`;
    if (justOpened || size !== lastSize) {
      lastSize = size;
      place();
    }
    justOpened = false;
  };

  const toggle = (want: boolean, from?: HTMLElement): void => {
    if (!want) {
      close();
      render();
      return;
    }
    const v = view();
    if (v === null || !v.supported || entryLock(deps.area("roomRoles").view()) !== null) return;
    if (open) return;
    open = true;
    justOpened = true;
    anchor = from ?? null;
    render();
  };

  const soloist = (): Character | null => {
    const v = frameView();
    if (v === null || !v.supported || v.current === null) return null;
    const world = deps.area("scenes").world;
    if (v.current === v.you) return world.player;
    return world.others.find((a) => a.id === v.current) ?? null;
  };

  const light = new SpotlightCache((w, hgt) => makeCanvas(w, hgt, doc));
  const spotOf = (actor: Character, toX: (c: number) => number, toY: (r: number) => number): Spot => ({x: toX(actor.px) + T / 2, feet: toY(actor.py + 1)});

  return {
    renderSolo(s, hidden, locked) {
      strip = s;
      stripHidden = hidden;
      stripLock = locked;
      render();
    },
    openSoloPopup: (from) => toggle(true, from),
    toggleSoloPopup: (want) => toggle(want),
    soloPopupOpen: () => open,
    sendSolo: (action, of) => send(action, of),
    drawSoloPool(ctx, toX, toY) {
      const actor = soloist();
      if (actor) light.drawPool(ctx, spotOf(actor, toX, toY), T, deps.area("scenes").displayScale());
    },
    soloBeamRow: () => soloist()?.y ?? null,
    drawSoloBeam(ctx, toX, toY) {
      const actor = soloist();
      if (actor) light.drawBeam(ctx, spotOf(actor, toX, toY), T, deps.area("scenes").displayScale());
    },
    drawSoloTag(ctx, actor, x, y) {
      const v = frameView();
      if (v === null) return;
      const world = deps.area("scenes").world;
      const label = characterLabel(v, actor === world.player ? v.you : actor.id ?? null);
      if (label === null) return;
      const base = deps.area("scenes").displayScale();
      drawTurnLabel(ctx, label.kind, label.text, x, y, textWidth(label.text), (c, text, tx, ty, colour, outline) =>
        drawText(c, base, text, tx, ty, {color: colour, align: "center", outline, round: true}),
      );
    },
  };
}
