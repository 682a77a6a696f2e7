import {placeholder, type Deps, type Seats} from "../areas";
import {wheelToHorizontal} from "../core/banner";
import {memberLook} from "../look/look";
import {lookText} from "../look/persistence";
import {drawFace} from "../packs/face";
import {SeatsModel, audienceFaceSize, audienceFaces, facesSignature, livePaused, type AudienceFace} from "./seats";
import {FACE_PX, buildAudienceRow, buildStageCode, fillAudienceRow, markSeatControls, renderStageCode, type AudienceRowParts} from "./seats_view";

// The seats on the page: the model on the store, the bridge and the scenes;
// the stage-code dialog built with the area, the audience row on first need,
// both drawn when what they show changed.

/** What later areas answer meanwhile, each under its own name in the log. */
interface People {
  openCardForMember(id: string): void;
}
interface Tour {
  fohTourPending(): boolean;
}

export const FACE_TAG = "觀眾頭像";

export function createSeats(deps: Deps): Seats {
  const {bridge, store, win} = deps;
  const doc = win.document;
  const people = placeholder<People>("people", {openCardForMember: () => undefined}, deps);
  const tour = placeholder<Tour>("tour", {fohTourPending: () => false}, deps);
  const scenes = () => deps.area("scenes");
  // A stand-in scenes area without a world shows no room.
  const inStudio = (): boolean => bridge.native && store.live && scenes().world?.mode === "room";

  const model: SeatsModel = new SeatsModel({
    store,
    command: bridge.native ? (cmd, args) => bridge.command(cmd, args) : null,
    fetchRoom: (id) => (bridge.native ? bridge.apiCall("GET", "/v1/rooms/{id}", {params: {id}}) : Promise.reject(new Error())),
    knownPublic: (id) => deps.area("roomSidebar").roomPublic(id),
    report: (name, params) => bridge.report(name, params),
    notice: (text) => deps.area("hallNotice").show(text),
    toHall: () => scenes().switchScene("hall"),
    fohTourPending: () => tour.fohTourPending(),
    changed: () => render(),
  });

  const dialog = buildStageCode(doc, {
    cancel: () => model.cancelStageCode(),
    submit: (text) => void model.submitStageCode(text),
    busy: () => model.stageCode.busy,
  });
  let wasOpen = false;
  let marked = false;

  function render(): void {
    renderStageCode(dialog, model.stageCode);
    if (model.stageCode.open && !wasOpen) {
      dialog.input.value = "";
      dialog.input.focus();
    }
    wasOpen = model.stageCode.open;
    if (model.seatSwitch.busy || marked) {
      markSeatControls(doc, model.seatSwitch.busy);
      marked = model.seatSwitch.busy;
    }
  }

  deps.area("roomRoles").registerAudienceViewSwitch((enter) => void model.setAudienceView(enter));

  // ---- the audience row ---------------------------------------------------
  let row: AudienceRowParts | null = null;
  let layoutKey = "";
  let signature = "";
  let faces: AudienceFace[] = [];
  let seenState: unknown = null;
  let seenLook = "";

  const ownLook = (): string => lookText(deps.area("look").currentLook());
  const drawOne = (canvas: HTMLCanvasElement, face: AudienceFace): void => {
    const ctx = canvas.getContext("2d");
    if (ctx === null) return;
    ctx.imageSmoothingEnabled = false;
    try {
      drawFace(ctx, face.me ? deps.area("look").currentLook() : memberLook(face.name, face.id, face.look), 0, 0, FACE_PX);
    } catch (e) {
      bridge.logError(FACE_TAG, e);
    }
  };

  const makeRow = (): AudienceRowParts =>
    (row ??= buildAudienceRow(
      doc,
      (id, button) => {
        button.blur();
        people.openCardForMember(String(id));
      },
      (list, event) => {
        if (wheelToHorizontal(list, event.deltaX, event.deltaY)) event.preventDefault();
      },
    ));

  const hide = (el: HTMLElement, hidden: boolean): void => {
    if (el.hidden !== hidden) el.hidden = hidden;
  };

  function renderAudienceRow(): void {
    if (!inStudio()) {
      if (row !== null) {
        hide(row.row, true);
        hide(row.notice, true);
      }
      return;
    }
    // The faces follow the state and the own look: between the engine's
    // events a frame asks nothing of either.
    const look = ownLook();
    if (store.state !== seenState || look !== seenLook) {
      seenState = store.state;
      seenLook = look;
      faces = audienceFaces(store, () => look);
    }
    const paused = livePaused(store.state);
    if (row === null && faces.length === 0 && !paused) return;
    const parts = makeRow();
    hide(parts.notice, !paused);
    hide(parts.row, faces.length === 0);
    if (faces.length === 0) return;
    const layout = scenes().roomLayout();
    if (layout !== null) {
      const size = audienceFaceSize(layout.tile);
      const key = `${layout.left},${layout.top},${layout.mapW},${size}`;
      if (key !== layoutKey) {
        layoutKey = key;
        const style = parts.row.style;
        style.left = `${layout.left}px`;
        style.top = `${layout.top}px`;
        style.width = `${layout.mapW}px`;
        style.setProperty("--aud-size", `${size}px`);
      }
    }
    const next = facesSignature(faces);
    if (next === signature) return;
    signature = next;
    fillAudienceRow(doc, parts.list, faces, drawOne);
  }

  return {
    switchSeat: (seat, code) => model.switchSeat(seat, code),
    setAudienceView: (audience) => model.setAudienceView(audience),
    goOnStage: () => model.goOnStage(),
    leaveStage: () => model.leaveStage(),
    leaveFohSeat: () => model.leaveFohSeat(),
    fohSeatNotices: () => model.fohSeatNotices(inStudio()),
    renderAudienceRow() {
      // Controls built while a switch runs read busy from their first frame.
      if (model.seatSwitch.busy) markSeatControls(doc, true);
      renderAudienceRow();
    },
    stageCodeOpen: () => model.stageCode.open,
    fohReturn: () => model.fohReturn,
  };
}
