import {placeholder, type Deps, type Recording} from "../areas";
import {BridgeError} from "../bridge/errors";
import {ownDisplayName, ownMember} from "../core/derived";
import {computeLayout} from "../core/layout";
import {memberId, roomState, text} from "../core/snapshot";
import {CANNOT_REACH} from "../core/state";
import {lookText} from "../look/persistence";
import {drawFace} from "../packs/face";
import {pagePacks} from "../packs/page_packs";
import {deviceRatio, ROOM_STRIP} from "../world/fit";
import {RecordModel, type PanelArea, type Roster, type RosterRow} from "./record_model";
import {buildBar, drawBar, RecordPanel, type BarElements} from "./record_view";

// The recording as the page runs it: the model on the store, the bridge and
// the notice line; the bar in the band tools' record pane, the settings panel
// over the room map. The band tools and the mixer's roster come later: until
// then the record pane is none and the roster lists nobody but the user.

/** The band tools' tab panes. */
export interface BandTools {
  toolPane(key: string): HTMLElement | null;
}

/** The mixer's rows of the room's other members (the metronome and the backing track among them). */
export interface MixerRoster {
  rosterRows(): RosterRow[];
}

export interface RecordingArea extends Recording {
  readonly model: RecordModel;
}

export function createRecording(deps: Deps, hooks: {roster?: () => RosterRow[]} = {}): RecordingArea {
  const {bridge, clock, store, win} = deps;
  const doc = win.document;
  const tools = {toolPane: (key: string) => deps.area("bandTools").toolPane(key)};
  const mixer = placeholder<MixerRoster>("mixerRoster", {rosterRows: () => []}, deps);
  const others = hooks.roster ?? (() => mixer.rosterRows());
  const unreachable = (): Promise<never> => Promise.reject(new BridgeError(CANNOT_REACH));

  const roster = (): Roster => {
    const state = store.state;
    const own = ownMember(store);
    const ownRow: RosterRow = {
      id: memberId(own?.id) ?? memberId(roomState(state)?.you) ?? 0,
      name: ownDisplayName(store),
      look: lookText(deps.area("look").currentLook()),
      mutedInMix: false,
      sendMuted: state?.muted === true,
      kind: "member",
    };
    const blocked = Array.isArray(state?.blocked) ? (state!.blocked as unknown[]).filter((v): v is string => typeof v === "string") : [];
    return {room: text(state?.room) ?? "", own: ownRow, others: others(), blocked};
  };

  let bar: BarElements | null = null;
  let panel: RecordPanel | null = null;

  const redraw = (): void => {
    if (bar !== null) drawBar(bar, model.bar());
    panel?.draw();
  };

  const model: RecordModel = new RecordModel({
    clock,
    prototype: () => !bridge.native,
    recording: () => store.state?.recording,
    initialSettings: () => store.settings,
    readSettings: () => store.pageRequest("/api/settings"),
    saveSettings: (body) => store.pageRequest("/api/settings", body),
    command: (cmd, args) => (bridge.native ? bridge.command(cmd, args) : unreachable()),
    pickFolder: () => (bridge.native ? bridge.pickFolder() : unreachable()),
    revealPath: (path) => (bridge.native ? bridge.revealPath(path) : unreachable()),
    notice: (line) => deps.area("hallNotice").show(line),
    roster,
    inRoomScene: () => deps.area("scenes").world?.mode === "room",
    panelOpened: () => {
      panel ??= new RecordPanel({
        doc,
        model,
        area: panelArea,
        drawFace(canvas, look, size) {
          const context = canvas.getContext("2d");
          if (context === null) return;
          context.imageSmoothingEnabled = false;
          drawFace(context, look, 0, 0, size);
        },
        faceKey: (look) => pagePacks(doc).packSignature(look.character),
      });
      panel.show();
      redraw();
    },
    panelClosed: () => {
      panel?.hide();
      redraw();
    },
    changed: () => redraw(),
  });

  // Placed by the room layout the canvas was last fitted with.
  function panelArea(): PanelArea {
    const layout = deps.area("scenes").roomLayout?.() ?? computeLayout(win.innerWidth, win.innerHeight, deviceRatio(win.devicePixelRatio), ROOM_STRIP);
    return {winW: win.innerWidth, winH: win.innerHeight, left: layout.left, top: layout.top, mapW: layout.mapW, stripTop: layout.stripTop, sidebar: layout.sidebar};
  }

  store.onStateChange(() => redraw());
  win.addEventListener("resize", () => panel?.draw());

  return {
    model,
    recordBar(pane) {
      const target = pane === undefined ? tools.toolPane("record") : pane;
      if (target === null) return;
      if (bar === null) bar = buildBar(target, (action) => model.action(action));
      else if (bar.root.parentElement !== target) target.appendChild(bar.root);
      drawBar(bar, model.bar());
      panel?.draw();
    },
    openRecordPanel: () => model.openRecordPanel(),
    closeRecordPanel: () => model.closeRecordPanel(),
    recordPanelOpen: () => model.open,
    recordingInfo: () => model.recording(),
  };
}
