import {placeholder, type Deps, type RoomEntry} from "../areas";
import {documentBanner} from "../core/banner";
import {h} from "../core/dom";
import {closePanel, openPanelKind, panelIsExternal} from "../panels/panels";
import {RoomEntryModel, type ClosablePanel} from "./room_entry";

// The room entry as the page runs it: the model on the page's store, world
// and clock, heard after every state read; the metronome panel and the music
// stand belong to later areas and answer as placeholders.

const MIC_HINT_ID = "mic-hint";

export function createRoomEntry(deps: Deps): RoomEntry {
  const {bridge, clock, store, win} = deps;
  const doc = win.document;
  const scenes = () => deps.area("scenes");
  const metronomePanel = placeholder<ClosablePanel>("metronomePanel", {isOpen: () => false, close: () => undefined}, deps);
  const musicStand = placeholder<ClosablePanel>("musicStand", {isOpen: () => false, close: () => undefined}, deps);
  const chat = {closeChatInput: () => deps.area("roomChat").closeChatInput()};
  let site: string | null = null;
  let platform: string | null = null;
  void deps.appInfo.links().then((links) => (site = links.site ?? null));
  void deps.appInfo.info().then((info) => (platform = info?.platform ?? null));
  // A stand-in scenes area without a world shows no room.
  const roomShown = (): boolean => scenes().world?.mode === "room";

  const model = new RoomEntryModel({
    clock,
    store,
    world: () => scenes().world,
    banner: documentBanner(() => doc),
    notice: {show: (text) => deps.area("hallNotice").show(text), current: () => deps.area("hallNotice").current()},
    prototype: () => !bridge.native,
    roomShown,
    switchScene: (name) => scenes().switchScene(name),
    report: (name, params) => bridge.report(name, params),
    logError: (tag, e) => bridge.logError(tag, e),
    site: () => site,
    platform: () => platform,
    sceneSize: () => ({w: scenes().world.scene.w, h: scenes().world.scene.h}),
    closeDevicePanel: () => closePanel(),
    closeChatInput: () => chat.closeChatInput(),
    metronomePanel,
    musicStand,
    audioPanelOpen: () => openPanelKind() === "setup",
    devicePanelOpen: () => openPanelKind() !== null && !panelIsExternal(),
    hallShown: () => deps.area("hallPresence").hallShows(),
    hallDialogWantsAudio: () => deps.area("entryDialogs").hallDialogWantsAudio(),
    showMicHint: (text) => {
      let el = doc.getElementById(MIC_HINT_ID);
      if (text === null) {
        el?.remove();
        return;
      }
      if (el === null) {
        el = h("div", {id: MIC_HINT_ID});
        doc.body.appendChild(el);
      }
      if (el.textContent !== text) el.textContent = text;
    },
  });

  store.onStateChange(
    (state) => {
      model.roomNotices(state);
      model.seatTidyUp();
    },
    {changesScene: true},
  );

  return {
    afterHandshake() {
      model.seatTidyUp();
      clock.setTimeout(() => model.startMovePoll(), 100);
    },
    inRoom: roomShown,
    enterRoom: (options) => model.enterRoom(options),
    entering: () => model.entering(),
    sendPresence: () => model.sendPresence(),
    leavingRoom: () => model.leavingRoom(),
    ownStart: (spawn) => model.ownStart(spawn),
    syncRoster: (now) => model.syncRoster(now),
    sendMove: () => model.sendMove(clock.now()),
    stepOther: (actor, now) => model.stepOther(actor, now),
    syncAudioCapture: (now) => model.syncAudioCapture(now),
    showTimeUp: () => model.showTimeUp(),
  };
}
