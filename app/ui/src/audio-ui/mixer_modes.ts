import type {Deps} from "../areas";
import {createH, type H} from "../core/dom";
import {isBlocked} from "../core/derived";
import {memberId, members as roomMembers, record, roomState} from "../core/snapshot";
import {SEAT_CONTROL_ATTR} from "../room/seats";
import {emoteRow} from "../room/emotes";
import type {RoomRole, ViewContext} from "../room/view_types";
import {
  fohMenu,
  listenDb,
  listenPosition,
  LISTEN_MAX,
  LISTEN_MIN,
  MODE_TEXTS,
  RouteGuard,
  stripMode,
  viewMenu,
  type MixChoice,
  type MixKind,
  type Mode,
} from "./mixer_modes_model";
import type {Band, BandRow} from "./mixer_types";

// The strip's mode for the member's role, drawn inside the strip: the head's
// controls and menus, the headphone route the engine is asked for, the rows
// each view shows, and the listener block under the audience's faces.

export interface MixerModes {
  /** Every strip frame, before the rows: the mode for this view (and the route sent when due). */
  frame(view: ViewContext, band: Band): Mode;
  /** The rows the mode shows, from the strip's monitor rows. */
  rows(base: BandRow[]): BandRow[];
  /** The head's help text. */
  help(): string;
  /** Every strip frame: the head's controls. */
  renderHead(head: HTMLElement, view: ViewContext): void;
  /** Every strip frame: the listener block (hidden unless the faces show). */
  renderListener(box: HTMLElement): void;
  /** A `data-mix` action of the modes; false for another. */
  action(name: string, target: HTMLElement): boolean;
  chooseMix(kind: MixKind): void;
  /** The front-of-house listen switch may be pressed. */
  listenEnabled(): boolean;
  /** The strip hid or the room went: menus close. */
  closeMenus(): void;
}


const EMOTES: ReadonlyArray<{kind: string; label: string; key: string}> = [
  {kind: "stick", label: "螢光棒", key: "1"},
  {kind: "clap", label: "拍手", key: "2"},
  {kind: "whistle", label: "口哨", key: "3"},
];

export function createMixerModes(deps: Deps): MixerModes {
  const {bridge, clock, store, win} = deps;
  const doc = win.document;
  const h: H = createH(doc);
  // The solo area keeps the entry's label, lock and pop-up; the head only places the entry.
  const solo = {
    soloLabel: (): string | null => null,
    toggleSoloPopup: (entry: HTMLElement): void => {
      const area = deps.area("solo");
      if (area.soloPopupOpen()) area.toggleSoloPopup(false);
      else area.openSoloPopup(entry);
    },
  };
  const notice = (e: unknown): void => deps.area("hallNotice").show(e instanceof Error ? e.message : String(e));

  let choice: MixChoice = {mix: "monitor", room: null};
  const guard = new RouteGuard();
  let mode: Mode | null = null;
  let current: ViewContext | null = null;
  let menu: "foh" | "view" | null = null;
  let headSig = "";
  let menuEl: HTMLElement | null = null;
  let listenSig = "";
  let slider: HTMLInputElement | null = null;
  let sliderHeld = false;

  const roomId = (): number | null => (store.live ? memberId(store.state?.room_id) : null);
  const live = () => deps.area("liveControls");

  const frame = (view: ViewContext, band: Band): Mode => {
    const state = store.state;
    const room = roomState(state);
    const liveRecord = record(room?.live);
    current = view;
    mode = stripMode({
      view,
      panels: deps.area("roomRoles").panels(view.role),
      roomId: roomId(),
      choice,
      earLive: state?.ear_live === true,
      earMeter: state?.ear_meter === true,
      earCdn: state?.ear_cdn === true,
      liveRunning: liveRecord !== null && liveRecord.paused !== true,
      liveFeatures: live().liveFeatures(),
      audienceView: store.live && state?.audience_view === true,
      roomText: band.room,
      fohText: live().fohLabel(),
    });
    choice = mode.choice;
    if (bridge.native && guard.allow(mode.route, `${view.role}|${mode.view}|${view.preview}`, clock.now())) {
      const r = mode.route!;
      // Failures are not shown: the next frame asks again once the guard lets it.
      bridge.command("live.ear", {live: r.live, meter: r.meter, ...(r.cdn ? {cdn: true} : {})}).catch(() => undefined);
    }
    if (menu === "foh" && (!view.manage || view.preview)) closeMenus();
    return mode;
  };

  const rows = (base: BandRow[]): BandRow[] => {
    const m = mode;
    const v = current;
    if (m === null || v === null) return base;
    const members = base.filter((r) => !r.master && !r.device);
    const sources = base.filter((r) => !r.master && r.device);
    const you = memberId(roomState(store.state)?.you);
    const masters: BandRow[] = m.masters.map((master) => {
      switch (master.kind) {
        case "master":
          return {key: "master", name: master.label, master: true};
        case "monitor-pick":
          return {key: "master", name: master.label, master: true, pick: true, selected: master.selected};
        case "live-pick":
          return {key: "live-master", name: master.label, master: true, live: true, pick: true, selected: master.selected, readOnly: master.lock};
        case "foh-live":
          return {key: "live-master", name: master.label, master: true, live: true, selected: true, readOnly: master.lock, cdnSwitch: true, cdn: m.listen.cdn};
      }
    });
    if (m.view === "faces") {
      const hideOwn = v.gm && v.hidden;
      return members.filter((r) => !(hideOwn && r.me)).map((r) => ({key: r.me && you !== null ? String(you) : r.key, name: r.name, look: r.look, me: r.me, faceOnly: true, lost: r.lost, tip: r.name}));
    }
    if (m.view === "live") {
      const liveRows = [...members, ...sources].map((r): BandRow => (r.me ? {...r, key: you === null ? r.key : String(you), live: true, readOnly: m.liveLock, unstage: null} : {...r, live: true, readOnly: m.liveLock}));
      return [...liveRows, ...masters];
    }
    const offered = v.live && v.mySeat === "player" && !v.gm && !v.host;
    const unstage: BandRow["unstage"] = offered ? (v.preview ? "locked" : "unstage") : null;
    return [...members.map((r) => (r.me ? {...r, unstage} : r)), ...sources, ...masters];
  };

  // ---- the head ---------------------------------------------------------------
  const closeMenus = (): void => {
    menu = null;
    menuEl?.remove();
    menuEl = null;
    headSig = "";
  };

  const button = (action: string, label: string, lock: string | null, extra: Record<string, unknown> = {}): HTMLElement =>
    h("button", {type: "button", class: "mx-head-button", "data-mix": action, disabled: lock !== null, "data-tip": lock ?? extra.tip, ...extra, tip: undefined}, label);

  const renderHead = (head: HTMLElement, view: ViewContext): void => {
    const m = mode;
    if (m === null) return;
    const state = store.state;
    const room = roomState(state);
    const list = roomMembers(room) ?? [];
    const soloLabel = m.head.solo.shown ? solo.soloLabel() : null;
    const items = menu === "foh" ? fohMenu(list.map((member) => ({member, blocked: isBlocked(store, member)})), memberId(room?.you), memberId(room?.foh), live().pendingChoice()) : [];
    const viewItems = menu === "view" ? viewMenu(view.viewAs, view.live) : [];
    const sig = JSON.stringify([m.head, soloLabel, menu, items, viewItems]);
    if (sig === headSig) return;
    headSig = sig;
    const parts: HTMLElement[] = [];
    const p = m.head.picker;
    if (p.kind === "menu") parts.push(h("button", {type: "button", class: "mx-head-button", "data-mix": "mixer-menu", "aria-haspopup": "menu", "aria-expanded": String(menu === "foh")}, p.text));
    else if (p.kind === "locked") parts.push(button("mixer-menu", p.text, p.lock));
    else if (p.kind === "text") parts.push(h("span", {class: "mx-head-text"}, p.text));
    if (m.head.leaveFoh.shown) parts.push(button("leave-foh", MODE_TEXTS.leaveFoh, m.head.leaveFoh.lock, {[SEAT_CONTROL_ATTR]: true}));
    if (m.head.solo.shown) parts.push(button("solo-rotation", soloLabel ?? MODE_TEXTS.solo, m.head.solo.lock, {"aria-haspopup": "dialog", class: "mx-head-button mix-strip-solo"}));
    if (m.head.viewAs.shown) parts.push(button("view-menu", m.head.viewAs.text, null, {tip: MODE_TEXTS.viewTip, "aria-haspopup": "menu", "aria-expanded": String(menu === "view")}));
    if (m.head.reveal.shown) parts.push(button("reveal", MODE_TEXTS.reveal, null, {tip: MODE_TEXTS.revealTip}));
    head.replaceChildren(...parts);
    menuEl?.remove();
    menuEl = null;
    if (menu === "foh") {
      menuEl = h("div", {class: "mx-menu", role: "menu", "aria-label": MODE_TEXTS.menu},
        ...items.map((i) => h("button", {type: "button", role: "menuitemradio", "aria-checked": String(i.checked), class: "mx-menu-item", "data-mix": "mixer-pick", "data-account": i.account ?? ""}, i.label)));
    } else if (menu === "view") {
      menuEl = h("div", {class: "mx-menu", role: "menu", "aria-label": MODE_TEXTS.viewAs},
        ...viewItems.map((i) => h("button", {type: "button", role: "menuitemradio", "aria-checked": String(i.checked), class: "mx-menu-item", "data-mix": "view-as", "data-role": i.role, disabled: i.lock !== null, "data-tip": i.lock ?? undefined}, i.label)));
    }
    if (menuEl) head.append(menuEl);
  };

  // ---- the listener block -------------------------------------------------------
  const renderListener = (box: HTMLElement): void => {
    const m = mode;
    const faces = m !== null && m.view === "faces";
    if (box.hidden === faces) box.hidden = !faces;
    if (!faces) {
      listenSig = "";
      return;
    }
    const model = deps.area("mixerModel");
    const muted = model.masterMute();
    const hidden = current?.hidden === true;
    const stageText = store.live && store.state?.audience_view === true ? MODE_TEXTS.backOnStage : MODE_TEXTS.stage;
    const sig = `${muted}|${hidden}|${stageText}`;
    if (sig !== listenSig) {
      listenSig = sig;
      slider = h("input", {type: "range", class: "mx-listen-volume", min: LISTEN_MIN, max: LISTEN_MAX, step: 1, value: listenPosition(model.masterDb()), "aria-label": MODE_TEXTS.volume, "data-tip": MODE_TEXTS.volumeTip, list: "mx-listen-marks"}) as HTMLInputElement;
      slider.addEventListener("pointerdown", () => (sliderHeld = true));
      win.addEventListener("pointerup", () => (sliderHeld = false));
      slider.addEventListener("input", () => model.setMaster({db: listenDb(slider!.valueAsNumber)}));
      slider.addEventListener("dblclick", () => model.setMaster({db: 0}));
      box.classList.toggle("muted", muted);
      box.replaceChildren(
        h("button", {type: "button", class: "mx-stage", "data-mix": "stage", [SEAT_CONTROL_ATTR]: true}, stageText),
        h("p", {class: "mx-listen-note"}, MODE_TEXTS.listening),
        h("label", {class: "mx-listen-row"}, h("span", {}, MODE_TEXTS.volume), slider, h("datalist", {id: "mx-listen-marks"}, h("option", {value: 0}))),
        h("button", {type: "button", class: "mx-listen-mute", "data-mix": "listen-mute", "aria-pressed": String(muted)}, MODE_TEXTS.mute),
        h("div", {class: "mx-emotes"},
          ...EMOTES.map((e) => h("button", {type: "button", class: "mx-emote", "data-mix": "emote", "data-emote": e.kind, "aria-label": `${e.label}(快捷鍵 ${e.key})`, "aria-keyshortcuts": e.key, disabled: hidden, "data-tip": hidden ? MODE_TEXTS.emoteHidden : undefined}, e.label, h("kbd", {}, e.key)))),
      );
    }
    // The slider follows the master unless the member holds it.
    if (slider && doc.activeElement !== slider && !sliderHeld) {
      const pos = listenPosition(model.masterDb());
      if (slider.valueAsNumber !== pos) slider.value = String(pos);
    }
  };

  // ---- actions ------------------------------------------------------------------
  const chooseMix = (kind: MixKind): void => {
    choice = {mix: kind, room: roomId()};
    if (menu === "foh") closeMenus();
  };

  const setListen = (cdn: boolean): void => {
    const v = current;
    if (!bridge.native || v === null || mode === null || !mode.listen.enabled || mode.listen.cdn === cdn) return;
    bridge.command("live.ear", {live: true, meter: v.liveMixAllowed, cdn}).then(() => bridge.report("foh_listen", {to: cdn ? "cdn" : "live"}), notice);
  };

  const action = (name: string, target: HTMLElement): boolean => {
    const v = current ?? deps.area("roomRoles").view();
    switch (name) {
      case "mixer-menu":
        if (v.preview || !v.manage) return true;
        menu = menu === "foh" ? null : "foh";
        headSig = "";
        return true;
      case "mixer-pick": {
        const account = target.getAttribute("data-account") || null;
        closeMenus();
        void live().chooseFoh(account);
        return true;
      }
      case "leave-foh":
        if (!v.preview) void deps.area("seats").leaveFohSeat();
        return true;
      case "solo-rotation":
        if (!v.preview) solo.toggleSoloPopup(target);
        return true;
      case "view-menu":
        if (!v.switchView) return true;
        menu = menu === "view" ? null : "view";
        headSig = "";
        return true;
      case "view-as": {
        const role = target.getAttribute("data-role") as RoomRole;
        closeMenus();
        deps.area("roomRoles").switchView(role === "host" ? null : role);
        return true;
      }
      case "reveal":
        if (!v.preview && bridge.native) bridge.command("room.reveal").catch(notice);
        return true;
      case "stage":
        if (v.preview) {
          // The game master's preview ends; from the engine's audience view he goes back without a seat change.
          const audienceView = store.live && store.state?.audience_view === true;
          deps.area("roomRoles").clearViewAs();
          if (audienceView) void deps.area("seats").setAudienceView(false);
        } else void deps.area("seats").goOnStage();
        return true;
      case "listen-mute":
        deps.area("mixerModel").setMaster({mute: !deps.area("mixerModel").masterMute()});
        return true;
      case "emote": {
        const row = emoteRow(target.getAttribute("data-emote"));
        if (!v.hidden && row !== null) deps.area("emotes").sendEmote(row.kind, "button");
        return true;
      }
      case "foh-live":
        setListen(false);
        return true;
      case "foh-cdn":
        setListen(true);
        return true;
    }
    return false;
  };

  return {
    frame,
    rows,
    help: () => mode?.help ?? MODE_TEXTS.help,
    renderHead,
    renderListener,
    action,
    chooseMix,
    listenEnabled: () => mode?.listen.enabled === true,
    closeMenus,
  };
}

