// The hall's dialogs on the page with the fake host, before the hall page is
// there: a bare hall root, the hall's key handler's first step (the dialogs
// take the key), and the frame loop's dialog step, for the browser tests of
// the hall's own dialogs (`__hall`) and of the invite-code and entry dialogs
// (`__entry`: the entry dialog also opens for a card as the hall's list does).
import type {HallDialogKind, HallRoom} from "../../../src/hall/hall_state";
import type {HallDialogArea} from "../../../src/hall/dialogs";
import type {EntryDialogArea, EntryOptions} from "../../../src/hall/entry_dialogs";
import {imagesLoaded} from "../../../src/gfx/sprites";
import {createPage} from "../../../src/page";
import {registerWorldPictures} from "../../../src/world/world_page";

const win = window as Window & typeof globalThis;
document.getElementById("boot-screen")?.setAttribute("hidden", "");
registerWorldPictures();
const deps = createPage({win});
const dialogs = deps.area("hallDialogs") as HallDialogArea;
const root = document.body.appendChild(document.createElement("div"));
root.id = "hall";
root.append(Object.assign(document.createElement("p"), {textContent: "Tova Lune 大廳", style: "margin: 24px; font-size: 24px"}));
document.body.classList.add("hall");
dialogs.state.el = root;
dialogs.state.on = true;
document.addEventListener("keydown", (event) => {
  if (dialogs.state.dialog !== null && dialogs.hallDialogKey(event)) event.stopPropagation();
});
const frame = (now: number): void => {
  dialogs.frameStep(now);
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);

const ready = Promise.all([imagesLoaded(), deps.store.connectEngine()]).then(() => true);
const entry = deps.area("entryDialogs") as EntryDialogArea;

(window as unknown as {__hall: unknown}).__hall = {
  ready,
  open: (kind: HallDialogKind) => dialogs.openHallDialog(kind),
  closeRoom: (id: number, gm: boolean) => dialogs.openCloseRoomDialog(id, gm),
  community: () => dialogs.checkCommunity(),
  dialog: () => dialogs.state.dialog,
  form: () => ({...dialogs.form}),
  frame: (now: number) => dialogs.frameStep(now),
};

(window as unknown as {__entry: unknown}).__entry = {
  ready,
  open: (kind: HallDialogKind) => dialogs.openHallDialog(kind),
  openEntry: (card: HallRoom, from: string, options?: EntryOptions) => entry.openEntryDialog(card, from, options),
  dialog: () => dialogs.state.dialog,
};
