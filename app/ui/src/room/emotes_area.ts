import type {Deps, RoomEmotes} from "../areas";
import {ownSeat} from "../core/derived";
import {memberId, roomState} from "../core/snapshot";
import {reducedMotion} from "../gfx/motion";
import {sprite} from "../gfx/sprites";
import {openPanelKind} from "../panels/panels";
import {EMOTE_LOG_TAG, Emotes, emoteForKey, type Box} from "./emotes";
import {drawEmote, EMOTE_SHEET_KEY, type EmoteDrawing} from "./emotes_draw";

// The emotes on the page: the keys 1–3 on the window, the other members'
// emotes from the bridge, and the world frame's step that draws them all.
// Made with the world page, so both listeners are there from its first frame.

function editableFocus(doc: Document): boolean {
  const el = doc.activeElement as HTMLElement | null;
  if (el === null || typeof el.closest !== "function") return false;
  return el.isContentEditable || el.closest("input, select, textarea, [contenteditable=''], [contenteditable='true']") !== null;
}

// A room dialog shows while any element named a dialog is out of hiding
// (the page hides its boxes with the hidden attribute).
function dialogShown(doc: Document): boolean {
  for (const el of Array.from(doc.querySelectorAll("[role='dialog'], [role='alertdialog']"))) {
    if (el.closest("[hidden]") === null) return true;
  }
  return false;
}

export function createEmotes(deps: Deps): RoomEmotes {
  const {bridge, clock, store, win} = deps;
  const doc = win.document;
  const world = () => deps.area("scenes").world;
  const ownId = (): number | null => memberId(roomState(store.state)?.you);
  const model = new Emotes({
    now: () => clock.now(),
    inStudio: () => world().mode === "room",
    ownCharacter: () => world().player,
    hidden: () => deps.area("roomRoles").view().hidden,
    ownId,
    memberCharacter: (id) => world().others.find((c) => c.id === id) ?? null,
    engine: () => bridge.native,
    send: (kind) => (bridge.native ? bridge.command("room.emote", {kind}) : Promise.resolve(null)),
    seat: () => ownSeat(store),
    report: (name, params) => bridge.report(name, params),
    logError: (tag, error) => bridge.logError(tag, error),
  });

  win.addEventListener("keydown", (event) => {
    try {
      const kind = emoteForKey(event, {
        typing: () => editableFocus(doc),
        dialogOpen: () => openPanelKind() !== null || dialogShown(doc),
        mixerOpen: () => deps.area("mixer").mixerPopupOpen() !== "",
        hallDialogOpen: () => deps.area("hallDialogs").state.dialog !== null,
      });
      if (kind !== null && model.sendEmote(kind, "key")) event.preventDefault();
    } catch (error) {
      bridge.logError(EMOTE_LOG_TAG, error);
    }
  });
  if (bridge.native) {
    bridge.onEmote((data) => {
      try {
        model.onEmoteEvent(data);
      } catch (error) {
        bridge.logError(EMOTE_LOG_TAG, error);
      }
    });
  }

  // Reused every frame: the emote boxes drawn so far.
  const taken: Box[] = [];
  return {
    sendEmote: (kind, from) => model.sendEmote(kind, from),
    emoteAllowed: () => model.allowed(),
    onEmoteEvent: (data) => model.onEmoteEvent(data),
    drawEmotes(ctx, boxes, scene) {
      taken.length = 0;
      let drawing: EmoteDrawing | null = null;
      for (const figure of scene.figures) {
        if (!figure.actor.emote) continue;
        drawing ??= {sheet: sprite(EMOTE_SHEET_KEY) ?? null, reduced: reducedMotion()};
        const geometry = {scale: scene.scale, width: scene.width, height: scene.height, x: figure.x, above: figure.above, footY: figure.footY};
        const box = drawEmote(ctx, figure.actor, scene.now, geometry, boxes, taken, drawing);
        if (box !== null) taken.push(box);
      }
    },
  };
}
