import type {Deps, RoomExit} from "../areas";
import {setDisabledTitle} from "../core/banner";
import {closeRoom} from "../core/room";
import {closePanel} from "../panels/panels";
import {AIRDROP_TEXTS, ECHO_TEXTS, EXIT_TEXTS, RoomExitModel, echoTexts} from "./exit";
import {buildCard, buildConfirm, drawMicIcon, renderConfirm, setShown, setText} from "./exit_view";

// Leaving and closing the room, the echo and AirDrop cards and the send mute
// on the page: the model on the store, the bridge and the scenes, its boxes
// built on the body when the area is made and redrawn when the model changes.

export const CLOSE_CONFIRM_ID = "sb-confirm";
export const ECHO_CARD_ID = "echo-card";
export const AIRDROP_CARD_ID = "airdrop-card";

export function createRoomExit(deps: Deps): RoomExit {
  const {bridge, clock, store, storage, win} = deps;
  const doc = win.document;
  const scenes = () => deps.area("scenes");
  const roles = () => deps.area("roomRoles");
  const chat = {closeChatInput: () => deps.area("roomChat").closeChatInput()};
  let platform: string | null = null;
  // The platform decides the AirDrop card; unknown (no shell, no answer) is no Mac.
  Promise.resolve()
    .then(() => deps.appInfo.info())
    .then(
      (info) => void (platform = typeof info?.platform === "string" ? info.platform : null),
      () => undefined,
    );

  const model: RoomExitModel = new RoomExitModel({
    clock,
    store,
    storage,
    prototype: () => !bridge.native,
    // A stand-in scenes area without a world shows no room.
    roomShown: () => scenes().world?.mode === "room",
    leave: () => (bridge.native ? bridge.command("room.leave") : Promise.resolve(null)),
    closeRoom: (roomId, asGm) => closeRoom(bridge, roomId, asGm),
    request: (path, body) => store.pageRequest(path, body),
    airdropMode: () => (bridge.native ? bridge.airdropMode() : Promise.resolve("missing")),
    platform: () => platform,
    report: (name, params) => bridge.report(name, params),
    notice: (text) => deps.area("hallNotice").show(text),
    dismissNotice: () => scenes().dismissNotice(),
    closeDevicePanel: () => closePanel(),
    closeChatInput: () => chat.closeChatInput(),
    toHall: () => scenes().switchScene("hall"),
    changed: () => render(),
  });

  const act = (key: string): boolean => {
    switch (key) {
      case "leave":
        void model.leaveRoom();
        return true;
      case "close-room":
        if (model.askCloseRoom(roles().view())) confirm.querySelector<HTMLElement>("[data-sb=close-cancel]")?.focus();
        return true;
      case "close-cancel":
        model.cancelCloseRoom();
        return true;
      case "close-go":
        void model.confirmCloseRoom();
        return true;
      case "echo-open":
        if (model.openEchoCard()) echo.go.focus();
        return true;
      case "echo-later":
        model.closeEchoCard();
        return true;
      case "echo-restore":
        void model.restoreSending();
        return true;
      case "airdrop-ok":
        model.airDropAnswer("ok");
        return true;
      case "airdrop-never":
        model.airDropAnswer("never");
        return true;
      default:
        return false;
    }
  };

  const confirm = buildConfirm(doc, {
    id: CLOSE_CONFIRM_ID,
    attr: "sb",
    cancel: "close-cancel",
    go: "close-go",
    goLabel: EXIT_TEXTS.close,
    text: EXIT_TEXTS.closeAsk,
    onAct: act,
  });
  const echo = buildCard(doc, {
    id: ECHO_CARD_ID,
    other: {key: "echo-later", label: ECHO_TEXTS.later},
    go: {key: "echo-restore", label: ECHO_TEXTS.interfaceGo},
    goFirst: false,
    escape: "echo-later",
    onAct: act,
  });
  const airdrop = buildCard(doc, {
    id: AIRDROP_CARD_ID,
    other: {key: "airdrop-never", label: AIRDROP_TEXTS.never},
    go: {key: "airdrop-ok", label: AIRDROP_TEXTS.ok},
    goFirst: false,
    escape: "airdrop-ok",
    onAct: act,
  });
  setText(airdrop.title, AIRDROP_TEXTS.title);
  setText(airdrop.body, AIRDROP_TEXTS.body);

  function render(): void {
    renderConfirm(confirm, model.confirm);
    setShown(echo.el, model.echo.open);
    if (model.echo.open) {
      const texts = echoTexts(bridge.native ? store.state : null);
      setText(echo.title, texts.title);
      setText(echo.body, texts.body);
      setText(echo.go, texts.go);
    }
    setShown(airdrop.el, model.airdrop.open && !model.echo.open);
  }

  return {
    leaveRoom: () => model.leaveRoom(),
    leaving: () => model.leave.busy,
    refreshLeaveButton(button) {
      setText(button, model.leave.busy ? EXIT_TEXTS.leaving : EXIT_TEXTS.leave);
      if (button.disabled !== model.leave.busy) button.disabled = model.leave.busy;
    },
    canCloseRoom: (view) => model.canCloseRoom(view),
    refreshCloseButton(button, view) {
      const shown = model.canCloseRoom(view);
      setShown(button, shown);
      if (shown) setDisabledTitle(button, model.closeRefusal(view));
    },
    action: act,
    cancelCloseRoom: () => model.cancelCloseRoom(),
    toggleSendMute: () => model.toggleSendMute(),
    sendMuted: () => model.sendMuted(),
    drawMicIcon: (ctx, x, y, scale, muted) => drawMicIcon(ctx, x, y, scale, muted),
    openEchoCard: () => void act("echo-open"),
    followEcho() {
      if (model.followEcho()) echo.go.focus();
      else if (model.echo.open) render();
    },
    forgetEcho: () => model.forgetEcho(),
    airDropCheck(ownNet, up, down, roomUnstable, roomId) {
      if (model.airDropCheck(ownNet, up, down, roomUnstable, roomId) && !model.echo.open) airdrop.go.focus();
    },
    airDropAnswer: (action) => model.airDropAnswer(action),
    airDropOn: (ownNet) => model.airDropOn(ownNet),
    resetPrototype() {
      model.prototypeFlags.muted = false;
      model.prototypeFlags.echo = false;
    },
  };
}
