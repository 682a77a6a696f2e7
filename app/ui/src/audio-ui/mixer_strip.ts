import {placeholder, type Deps, type MixerStrip} from "../areas";
import type {EngineState} from "../bridge/bridge";
import {createH, type H} from "../core/dom";
import type {Layout} from "../core/layout";
import {memberId, members as roomMembers, record, roomState} from "../core/snapshot";
import {roleIcon} from "../gfx/role_icons";
import {drawSprite} from "../gfx/sprites";
import {memberLook} from "../look/look";
import {drawFace} from "../packs/face";
import {SEAT_CONTROL_ATTR} from "../room/seats";
import {PREVIEW_REFUSAL, type ViewContext} from "../room/view_types";
import {deviceRatio} from "../world/fit";
import {drawFader, drawKnob, hiCutLabel, panLabel} from "./mixer_draw";
import {entryLock} from "./solo";
import {MODE_TEXTS} from "./mixer_modes_model";
import {
  countText,
  dbToFader,
  effectKind,
  FADER_MAX,
  FADER_MIN,
  faderText,
  faderToDb,
  isQuiet,
  KNOB,
  latencyText,
  linkLevel,
  masterLink,
  meterColour,
  meterFill,
  nameTip,
  ownLevel,
  panTip,
  REVERB_DELAY_MS,
  reverbText,
  rowsSignature,
  silentRows,
  snapEffect,
  snapPan,
  sourceRows,
  statusText,
  stripSizing,
  STRIP_HEIGHT,
  TEXTS,
  type Sizing,
} from "./mixer_strip_model";
import type {Band, BandRow, ChannelSettings, RatedMember} from "./mixer_types";

// The mixer strip under the room map: one track per source (the band's
// members, the metronome and backing track, the master), built again only
// when the track list changes and no pointer is down, and otherwise written
// cell by cell where a shown value changed, so a frame between the engine's
// events touches nothing but the meters that moved.

/** What later issues' areas answer meanwhile, each under its own name in the log. */
interface People {
  openCardForMember(id: string): void;
}

const DOTS = {on: "#d99a2b", off: "#a8977a"} as const;
const RING_DOTS = 11;

interface Drag {
  pointer: number;
  startY: number;
  start: number;
  perPx: number;
  set(value: number): void;
  end(): void;
  target: HTMLElement;
}

interface Fx {
  kind: "eq" | "reverb";
  key: string;
  pending: number | null;
  timer: number | null;
}

/** One track's elements and what each last showed. */
interface Track {
  row: BandRow;
  root: HTMLElement;
  name: HTMLElement;
  link: HTMLElement | null;
  ms: HTMLElement | null;
  label: HTMLElement;
  mute: HTMLButtonElement | null;
  solo: HTMLButtonElement | null;
  self: HTMLButtonElement | null;
  selfIcon: HTMLCanvasElement | null;
  fx: HTMLButtonElement | null;
  pan: HTMLInputElement | null;
  knob: HTMLCanvasElement | null;
  level: HTMLElement;
  unstage: HTMLButtonElement | null;
  fader: HTMLInputElement | null;
  faderCanvas: HTMLCanvasElement | null;
  meter: HTMLElement;
  fill: HTMLElement;
  last: Map<string, unknown>;
}

function put(last: Map<string, unknown>, key: string, value: unknown, write: () => void): void {
  if (last.has(key) && last.get(key) === value) return;
  last.set(key, value);
  write();
}

/** The knob's drawing: the ring of value dots around the body. */
export function drawPanKnob(ctx: CanvasRenderingContext2D, value: number, centred: boolean, bipolar: boolean): void {
  ctx.clearRect(0, 0, KNOB, KNOB);
  const c = (KNOB - 1) / 2;
  for (let i = 0; i < RING_DOTS; i++) {
    const v = -1 + (2 * i) / (RING_DOTS - 1);
    const angle = ((v * 135 - 90) * Math.PI) / 180;
    const x = Math.round(c + Math.cos(angle) * 8);
    const y = Math.round(c + Math.sin(angle) * 8);
    const lit = bipolar ? (value >= 0 ? v >= 0 && v <= value + 1e-9 : v <= 0 && v >= value - 1e-9) : v <= value + 1e-9 && value > -1;
    ctx.fillStyle = lit && !(bipolar && centred && v !== 0) ? DOTS.on : DOTS.off;
    ctx.fillRect(x, y, 1, 1);
  }
  drawKnob(ctx, c + 0.5, c + 0.5, value, centred, 6);
}

export function createMixerStrip(deps: Deps): MixerStrip {
  const {bridge, clock, store, win} = deps;
  const doc = win.document;
  const h: H = createH(doc);
  const people = placeholder<People>("people", {openCardForMember: () => undefined}, deps);
  const modes = () => deps.area("mixerModes");
  const model = () => deps.area("mixerModel");

  let root: HTMLElement | null = null;
  let head: HTMLElement;
  let count: HTMLElement;
  let help: HTMLElement;
  let controls: HTMLElement;
  let tracksBox: HTMLElement;
  let mastersBox: HTMLElement;
  let arrowLeft: HTMLButtonElement;
  let arrowRight: HTMLButtonElement;
  let edgeLeft: HTMLElement;
  let edgeRight: HTMLElement;
  let listenBox: HTMLElement;
  let pop: HTMLElement;
  let popRows: HTMLElement;
  let signature = "";
  let rows: BandRow[] = [];
  const refs = new Map<string, Track>();
  let interacting = false;
  let drag: Drag | null = null;
  let edgesDirty = true;
  let layout: Layout | null = null;
  let sizing: Sizing | null = null;
  let sizeKey = "";
  let fx: Fx | null = null;
  let popSig = "";
  let popInput: HTMLInputElement | null = null;
  let popKnob: HTMLCanvasElement | null = null;
  let popValue: HTMLElement | null = null;
  const headLast = new Map<string, unknown>();
  let view: ViewContext | null = null;

  const inRoom = (): boolean => deps.area("scenes").world?.mode === "room";
  const notice = (e: unknown): void => deps.area("hallNotice").show(e instanceof Error ? e.message : String(e));

  // ---- values --------------------------------------------------------------

  const liveMix = (): Record<string, unknown> | null => record(store.state?.live_mix);
  const liveFader = (key: string): Record<string, unknown> | null => {
    const faders = liveMix()?.faders;
    if (!Array.isArray(faders)) return null;
    return (faders as unknown[]).map(record).find((f) => f !== null && String(f.id) === key) ?? null;
  };
  const values = (row: BandRow): ChannelSettings => {
    if (row.live && row.master) {
      const db = liveMix()?.master_db;
      return {db: typeof db === "number" ? db : 0, mute: false, solo: false, pan: 0, hicut: 0};
    }
    if (row.live) {
      const f = liveFader(row.key);
      const n = (v: unknown, d: number): number => (typeof v === "number" && Number.isFinite(v) ? v : d);
      return {db: n(f?.db, 0), pan: n(f?.pan, 0), mute: typeof f?.mute === "boolean" ? f.mute : row.metro === true, solo: false, hicut: 0};
    }
    if (row.master) return {db: model().masterDb(), mute: model().masterMute(), solo: false, pan: 0, hicut: 0};
    if (row.me) return {db: 0, mute: false, solo: false, pan: 0, hicut: 0};
    return model().channel(row.key);
  };
  const reverb = (live: boolean): number => {
    const v = live ? liveMix()?.reverb : model().space().reverb;
    return typeof v === "number" && Number.isFinite(v) ? v : 0;
  };

  // ---- setters -------------------------------------------------------------

  const mayLive = (): boolean => {
    const v = view ?? deps.area("roomRoles").view();
    return bridge.native && v.liveMixAllowed && !v.preview;
  };
  const sendLive = (args: Record<string, unknown>): void => {
    if (!mayLive() || !bridge.native) return;
    bridge.command("live.mix", args).catch(notice);
  };
  const setLiveFader = (row: BandRow, change: Partial<ChannelSettings>): void => {
    const v = {...values(row), ...change};
    sendLive({faders: [{id: Number(row.key), db: v.db, pan: v.pan, mute: v.mute}]});
  };
  const setDb = (row: BandRow, position: number): void => {
    const db = faderToDb(position);
    if (row.live && row.master) sendLive({master_db: db});
    else if (row.live) setLiveFader(row, {db});
    else if (row.master) model().setMaster({db});
    else model().setChannel(row.key, {db});
  };
  const setPan = (row: BandRow, pan: number): void => {
    const v = snapPan(pan);
    if (row.live) setLiveFader(row, {pan: v});
    else model().setChannel(row.key, {pan: v});
  };
  const toggleMute = (row: BandRow): void => {
    const mute = !values(row).mute;
    if (row.live && !row.master) setLiveFader(row, {mute});
    else if (row.master && !row.live) model().setMaster({mute});
    else if (!row.master) model().setChannel(row.key, {mute});
  };
  const toggleSolo = (row: BandRow): void => {
    if (row.master || row.live) return;
    model().setChannel(row.key, {solo: !values(row).solo});
  };
  const effectValue = (f: Fx): number => {
    if (f.pending !== null) return f.pending;
    if (f.kind === "eq") return model().channel(f.key).hicut;
    return reverb(f.key === "live-master");
  };
  const sendReverb = (f: Fx): void => {
    if (f.timer !== null) clock.clearTimeout(f.timer);
    f.timer = null;
    if (f.pending === null) return;
    const value = f.pending;
    f.pending = null;
    if (f.key === "live-master") sendLive({reverb: value});
    else model().setSpace({reverb: value});
  };
  const setEffect = (value: number, now: boolean): void => {
    if (!fx) return;
    const step = fx.kind === "eq" ? 1 : 5;
    const v = snapEffect(value, step);
    if (fx.kind === "eq") {
      if (v !== model().channel(fx.key).hicut) model().setChannel(fx.key, {hicut: v});
      return;
    }
    if (v === effectValue(fx) && fx.pending === null) return;
    fx.pending = v;
    if (fx.timer !== null) clock.clearTimeout(fx.timer);
    const f = fx;
    if (now) sendReverb(f);
    else f.timer = clock.setTimeout(() => sendReverb(f), REVERB_DELAY_MS);
  };

  // ---- building --------------------------------------------------------------

  const build = (): HTMLElement => {
    head = h("div", {class: "mx-head"});
    count = h("span", {class: "mx-count"});
    help = h("span", {class: "mx-help"});
    controls = h("span", {class: "mx-controls"});
    head.append(h("span", {class: "mx-title"}, TEXTS.title), count, help, controls);
    tracksBox = h("div", {class: "mx-tracks", on: {scroll: () => onScroll(), wheel: (e) => onTracksWheel(e as WheelEvent)}});
    mastersBox = h("div", {class: "mx-masters"});
    const arrow = (side: "left" | "right"): HTMLButtonElement =>
      h("button", {
        type: "button",
        class: `mx-arrow mx-arrow-${side}`,
        "data-mix": `scroll-${side}`,
        "aria-label": side === "left" ? TEXTS.scrollLeft : TEXTS.scrollRight,
        "data-tip": side === "left" ? TEXTS.scrollLeftTip : TEXTS.scrollRightTip,
        hidden: true,
      }, side === "left" ? "◀" : "▶") as HTMLButtonElement;
    arrowLeft = arrow("left");
    arrowRight = arrow("right");
    edgeLeft = h("div", {class: "mx-edge mx-edge-left", hidden: true});
    edgeRight = h("div", {class: "mx-edge mx-edge-right", hidden: true});
    listenBox = h("div", {class: "mx-listen", hidden: true});
    const body = h("div", {class: "mx-body"}, h("div", {class: "mx-scroll"}, tracksBox, arrowLeft, arrowRight, edgeLeft, edgeRight), listenBox, mastersBox);
    const solo = h("div", {class: "mx-pop mx-solo-pop", role: "dialog", "aria-label": TEXTS.solo, hidden: true});
    popRows = h("div", {class: "mx-pop-rows"});
    pop = h("div", {class: "mx-pop mx-fx-pop", role: "dialog", "aria-label": TEXTS.fx, hidden: true}, popRows);
    const el = h("section", {id: "mixer-strip", class: "mixer-strip", "aria-label": TEXTS.strip, hidden: true}, head, body, solo, pop);
    el.addEventListener("click", onClick);
    el.addEventListener("dblclick", onDoubleClick);
    el.addEventListener("pointerdown", onPointerDown);
    el.addEventListener("pointermove", onPointerMove);
    el.addEventListener("pointerup", onPointerEnd);
    el.addEventListener("pointercancel", onPointerEnd);
    el.addEventListener("lostpointercapture", onPointerEnd);
    el.addEventListener("wheel", onKnobWheel, {passive: false});
    el.addEventListener("input", onInput);
    el.addEventListener("change", onInput);
    el.addEventListener("keydown", onKey);
    el.addEventListener("mouseover", onTipOver);
    el.addEventListener("focusin", onTipOver);
    el.addEventListener("mouseout", onTipOut);
    el.addEventListener("focusout", onTipOut);
    // A pointer lost outside (released over another window, the window left)
    // must not leave the strip frozen.
    win.addEventListener("pointerup", onPointerEnd);
    win.addEventListener("pointercancel", onPointerEnd);
    win.addEventListener("blur", () => endDrag());
    doc.addEventListener("pointerdown", onOutsidePress, true);
    doc.body.appendChild(el);
    return el;
  };

  const makeCanvas = (w: number, hgt: number, cls: string): HTMLCanvasElement => {
    const c = h("canvas", {class: cls, width: w, height: hgt}) as HTMLCanvasElement;
    return c;
  };

  const buildFace = (row: BandRow): Track => {
    const avatar = makeCanvas(24, 24, "mx-avatar");
    const name = h("div", {class: "mx-name"}, avatar, h("span", {class: "mx-label-text"}, row.name));
    const fill = h("div", {class: "mx-meter-fill"});
    const meter = h("div", {class: "mx-meter mx-face-meter", role: "meter", "aria-label": `${row.name} 的音量`}, fill);
    const el = h("article", {class: row.me ? "mx-track face me" : "mx-track face", "data-key": row.key}, name, meter);
    const label = h("div", {class: "mx-link-label"});
    const level = h("div", {class: "mx-level"});
    return {row, root: el, name, link: null, ms: null, label, mute: null, solo: null, self: null, selfIcon: null, fx: null, pan: null, knob: null, level, unstage: null, fader: null, faderCanvas: null, meter, fill, last: new Map()};
  };

  const buildTrack = (row: BandRow): Track => {
    if (row.faceOnly) return buildFace(row);
    const me = row.me === true;
    const classes = ["mx-track", row.master ? "master" : "", me || row.mine ? "me" : "", row.device ? "device" : "", row.faceOnly ? "face" : "", row.cdnSwitch ? "cdn" : ""].filter(Boolean).join(" ");
    // The backing-track machine is drawn 32 wide.
    const wide = row.device === true && !row.metro;
    const avatar = row.master ? null : makeCanvas(wide ? 32 : 24, wide ? 32 : 24, wide ? "mx-avatar wide" : "mx-avatar");
    const inst = row.master || row.device ? null : (roleIcon(row.inst ?? null).cloneNode(false) as HTMLCanvasElement);
    if (inst) inst.classList.add("mx-inst");
    const nameText =
      isMemberRow(row) && !me
        ? h("button", {type: "button", class: "mx-person", "data-mix": "person"}, row.name)
        : row.master && row.pick
          ? h("button", {type: "button", class: "mx-person", "data-mix": "pick"}, row.name)
          : h("span", {class: "mx-label-text"}, row.name);
    const name = h("div", {class: "mx-name"}, avatar, inst, nameText);
    let link: HTMLElement | null = null;
    let ms: HTMLElement | null = null;
    if (row.master) link = h("div", {class: "mx-link"}, masterLink(row).text);
    else if (row.link) {
      const netIcon = row.metro ? null : deps.area("linkRating").networkIcon(row.net);
      ms = h("span", {class: "mx-ms"});
      const arrows = row.device ? null : deps.area("linkRating").linkIcon(ratedOf(row));
      link = h("div", {class: "mx-link"}, netIcon ? (netIcon.cloneNode(false) as HTMLElement) : null, ms, arrows);
      if (netIcon && link.firstChild instanceof HTMLCanvasElement) {
        const ctx = link.firstChild.getContext("2d");
        if (ctx) ctx.drawImage(netIcon, 0, 0);
      }
    } else link = h("div", {class: "mx-link"});
    const label = h("div", {class: "mx-link-label"});
    const buttons = h("div", {class: "mx-buttons"});
    let mute: HTMLButtonElement | null = null;
    let solo: HTMLButtonElement | null = null;
    let self: HTMLButtonElement | null = null;
    let selfIcon: HTMLCanvasElement | null = null;
    if (me && !row.live) {
      selfIcon = makeCanvas(16, 12, "mx-mic");
      self = h("button", {type: "button", class: "mx-self", "data-mix": "self"}, selfIcon, TEXTS.selfMute) as HTMLButtonElement;
      buttons.append(self);
    } else if (row.cdnSwitch) {
      buttons.append(
        h("button", {type: "button", class: "mx-cdn", "data-mix": "foh-live", "aria-label": MODE_TEXTS.listenLiveName, "aria-pressed": "false"}, MODE_TEXTS.listenLive),
        h("button", {type: "button", class: "mx-cdn", "data-mix": "foh-cdn", "aria-label": MODE_TEXTS.listenCdnName, "aria-pressed": "false"}, MODE_TEXTS.listenCdn),
      );
    } else if (!(row.live && row.master)) {
      mute = h("button", {type: "button", class: "mx-m", "data-mix": "mute", "aria-label": `${row.name} 靜音`, "aria-pressed": "false"}, "M") as HTMLButtonElement;
      buttons.append(mute);
      if (!row.master && !row.live) {
        solo = h("button", {type: "button", class: "mx-s", "data-mix": "solo", "aria-label": `${row.name} Solo`, "aria-pressed": "false"}, "S") as HTMLButtonElement;
        buttons.append(solo);
      }
    }
    const kind = effectKind(row);
    const fxButton = kind
      ? (h("button", {
          type: "button",
          class: "mx-fx",
          "data-mix": "fx",
          "data-fx": kind,
          "aria-expanded": "false",
          "aria-label": kind === "eq" ? `${row.name} EQ` : row.live ? TEXTS.liveReverb : TEXTS.reverbName,
          "data-tip": kind === "eq" ? TEXTS.eqTip : TEXTS.reverbTip,
        }, kind === "eq" ? "EQ" : "Reverb") as HTMLButtonElement)
      : null;
    let pan: HTMLInputElement | null = null;
    let knob: HTMLCanvasElement | null = null;
    let panCell: HTMLElement;
    if ((me && !row.live) || row.master) panCell = h("div", {class: "mx-pan mx-empty"});
    else {
      knob = makeCanvas(KNOB, KNOB, "mx-knob-canvas");
      pan = h("input", {type: "range", class: "mx-pan-input", min: -1, max: 1, step: 0.05, value: 0, "aria-label": `${row.name} 左右`}) as HTMLInputElement;
      panCell = h("div", {class: "mx-pan mx-knob", "data-knob": "pan"}, knob, pan);
    }
    const level = h("div", {class: "mx-level"});
    const unstage = me && row.unstage ? (h("button", {type: "button", class: "mx-unstage", "data-mix": "unstage", "data-tip": TEXTS.unstageTip, [SEAT_CONTROL_ATTR]: true}, TEXTS.unstage) as HTMLButtonElement) : null;
    let fader: HTMLInputElement | null = null;
    let faderCanvas: HTMLCanvasElement | null = null;
    let faderCell: HTMLElement | null = null;
    if (!(me && !row.live)) {
      faderCanvas = makeCanvas(32, sizing?.faderH ?? 52, "mx-fader-canvas");
      fader = h("input", {type: "range", class: "mx-fader-input", min: FADER_MIN, max: FADER_MAX, step: 1, value: 0, "aria-label": `${row.name} 音量`}) as HTMLInputElement;
      faderCell = h("div", {class: "mx-fader", "data-knob": "fader"}, faderCanvas, fader);
    }
    const fill = h("div", {class: "mx-meter-fill"});
    const meter = h("div", {class: "mx-meter", role: "meter", "aria-label": row.master ? `${row.name} 輸出的音量` : `${row.name} 收到的音量（推桿前）`}, fill);
    const console = h("div", {class: "mx-console"}, unstage, faderCell, meter);
    const el = h("article", {class: classes, "data-key": row.key}, name, link, label, buttons, fxButton ?? h("div", {class: "mx-fx mx-empty"}), panCell, level, console);
    return {row, root: el, name, link, ms, label, mute, solo, self, selfIcon, fx: fxButton, pan, knob, level, unstage, fader, faderCanvas, meter, fill, last: new Map()};
  };

  const isMemberRow = (row: BandRow): boolean => !row.master && !row.device && !row.faceOnly;

  const ratedOf = (row: BandRow): RatedMember => {
    const l = row.link!;
    return {id: Number(row.key) || 0, me: row.me === true, ms: l.ms, latency: l.latency, up: l.up, down: l.down, raw: {latency: l.latency, up: l.up, down: l.down}, downLost: 0, downDeducted: 0, labels: l.labels, lost: l.lost || row.lost === true};
  };

  const drawFaces = (): void => {
    for (const t of refs.values()) {
      const canvas = t.name.querySelector("canvas.mx-avatar") as HTMLCanvasElement | null;
      const ctx = canvas?.getContext("2d") ?? null;
      if (!canvas || !ctx) continue;
      ctx.imageSmoothingEnabled = false;
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      try {
        if (t.row.device) drawSourceFace(ctx, t.row);
        else drawFace(ctx, memberLook(t.row.name, t.row.key, t.row.look ?? null), 0, 0, 24);
      } catch (e) {
        bridge.logError("混音器頭像", e);
      }
    }
  };

  const drawSourceFace = (ctx: CanvasRenderingContext2D, row: BandRow): void => {
    if (row.metro ? drawSprite(ctx, "metronome-2", 6, 0, 12, 24) : drawSprite(ctx, "pgm-idle", 0, 0, 32, 32)) return;
    // A sprite not painted yet: a small icon of its own.
    ctx.fillStyle = row.metro ? "#e8b23a" : "#3f6fd8";
    ctx.fillRect(6, 4, 12, 16);
    ctx.fillStyle = "#14151a";
    if (row.metro) ctx.fillRect(11, 6, 2, 12);
    else ctx.fillRect(9, 9, 6, 6);
  };

  const rebuild = (next: BandRow[]): void => {
    refs.clear();
    const tracks: HTMLElement[] = [];
    const masters: HTMLElement[] = [];
    for (const row of next) {
      const t = buildTrack(row);
      refs.set(row.key, t);
      (row.master ? masters : tracks).push(t.root);
    }
    tracksBox.replaceChildren(...tracks);
    mastersBox.replaceChildren(...masters);
    drawFaces();
    edgesDirty = true;
    if (fx && !refs.has(fx.key)) closePop(false);
  };

  // ---- every frame ---------------------------------------------------------------

  const applySizing = (): void => {
    if (!root || !layout) return;
    const ratio = deviceRatio(win.devicePixelRatio);
    const key = `${ratio}|${layout.zoom}|${layout.left}|${layout.stripTop}|${layout.stripW}|${layout.stripH}`;
    if (key === sizeKey) return;
    sizeKey = key;
    sizing = stripSizing(layout.stripH, ratio, layout.zoom);
    for (const [name, value] of Object.entries(sizing.vars)) root.style.setProperty(name, value);
    root.classList.toggle("big", sizing.big);
    root.style.left = `${layout.left}px`;
    root.style.top = `${layout.stripTop}px`;
    root.style.width = `${layout.stripW}px`;
    root.style.height = `${layout.stripH}px`;
    for (const t of refs.values()) {
      t.last.delete("fader-draw");
      t.last.delete("meter-px");
    }
    edgesDirty = true;
  };

  const updateFace = (t: Track, row: BandRow): void => {
    t.row = row;
    const tip = row.lost ? `${row.name}\n${TEXTS.lost}` : row.name;
    put(t.last, "face-tip", tip, () => t.root.setAttribute("data-tip", tip));
    put(t.last, "lost", !!row.lost, () => t.root.classList.toggle("lost", !!row.lost));
    const bar = Number.isFinite(Number(row.key)) ? model().memberBar(Number(row.key)) : null;
    const px = Math.round((bar?.fill ?? 0) * 24);
    put(t.last, "bar", px, () => (t.fill.style.transform = `scaleX(${+(px / 24).toFixed(5)})`));
    const clip = bar?.clip === true;
    put(t.last, "bar-clip", clip, () => t.meter.classList.toggle("clip", clip));
    if (bar) {
      const colour = meterColour(bar.dB, clip);
      put(t.last, "bar-colour", colour, () => (t.fill.className = `mx-meter-fill ${colour}`));
    }
  };

  const updateTrack = (t: Track, row: BandRow, silent: boolean): void => {
    if (row.faceOnly) {
      updateFace(t, row);
      return;
    }
    const {last} = t;
    const v = values(row);
    const status = statusText(row);
    const level = linkLevel(row.link, row.lost === true);
    const lock = row.readOnly ?? null;
    t.row = row;
    put(last, "silent", silent, () => t.root.classList.toggle("silent", silent));
    put(last, "selected", !!row.selected, () => t.name.classList.toggle("selected", !!row.selected));
    put(last, "lost", !!row.lost, () => t.name.classList.toggle("lost", !!row.lost));
    const quiet = isQuiet(row);
    put(last, "quiet", quiet, () => t.name.classList.toggle("quiet", quiet));
    const tip = nameTip(row);
    put(last, "name-tip", tip, () => t.name.setAttribute("data-tip", tip));
    // The link cell and the words under it.
    if (t.link) {
      let linkTip: string;
      let labelText: string;
      if (row.master) {
        const m = masterLink(row);
        linkTip = m.tip;
        labelText = m.label;
      } else {
        linkTip = row.tip || status;
        labelText = row.device ? row.note ?? "" : (row.link?.labels ?? []).join("、");
        if (!row.device && status === TEXTS.lost && labelText === "") labelText = status;
      }
      put(last, "link-tip", linkTip, () => (linkTip ? t.link!.setAttribute("data-tip", linkTip) : t.link!.removeAttribute("data-tip")));
      put(last, "label", labelText, () => (t.label.textContent = labelText));
      put(last, "level", level, () => {
        // A bad link may now be hidden beyond an edge.
        edgesDirty = true;
        t.link!.classList.toggle("bad", level === "bad");
        t.link!.classList.toggle("warn", level === "warn");
        if (!row.device) {
          t.label.classList.toggle("bad", level === "bad");
          t.label.classList.toggle("warn", level === "warn");
        }
      });
      if (t.ms && row.link) {
        const text = latencyText({...row.link, lost: row.link.lost || row.lost === true});
        put(last, "ms", text, () => (t.ms!.textContent = text));
        const arrows = `${row.link.up}|${row.link.down}|${row.link.lost || row.lost === true}`;
        if (!row.device)
          put(last, "arrows", arrows, () => {
            const old = t.link!.querySelector(".sb-link-ico");
            const next = deps.area("linkRating").linkIcon(ratedOf(row));
            if (old) old.replaceWith(next);
          });
      }
    }
    // Buttons.
    const disabled = lock !== null;
    if (row.cdnSwitch) {
      const enabled = modes().listenEnabled();
      put(last, "cdn", `${row.cdn === true}|${enabled}`, () => {
        for (const b of t.root.querySelectorAll<HTMLButtonElement>("button.mx-cdn")) {
          const cdn = b.getAttribute("data-mix") === "foh-cdn";
          b.setAttribute("aria-pressed", String(cdn === (row.cdn === true)));
          b.disabled = !enabled;
        }
      });
    }
    if (t.mute) {
      put(last, "mute", v.mute, () => t.mute!.setAttribute("aria-pressed", String(v.mute)));
      put(last, "mute-lock", lock, () => setLock(t.mute!, lock));
    }
    if (t.solo) {
      put(last, "solo", v.solo, () => t.solo!.setAttribute("aria-pressed", String(v.solo)));
      put(last, "solo-lock", lock, () => setLock(t.solo!, lock));
    }
    if (t.self) {
      const muted = row.selfMuted === true;
      const hidden = row.hidden === true;
      put(last, "self", `${muted}|${hidden}`, () => {
        t.self!.setAttribute("aria-pressed", String(muted));
        t.self!.setAttribute("aria-label", muted ? TEXTS.selfMuteOn : TEXTS.selfMuteOff);
        t.self!.setAttribute("data-tip", muted ? TEXTS.selfMuteOn : TEXTS.selfMuteOff);
        t.self!.disabled = hidden;
        const ctx = t.selfIcon?.getContext("2d") ?? null;
        if (ctx) {
          ctx.clearRect(0, 0, 16, 12);
          deps.area("roomExit").drawMicIcon(ctx, 0, 0, 1, muted);
        }
      });
    }
    if (t.fx) {
      const kind = t.fx.getAttribute("data-fx") as "eq" | "reverb";
      const on = kind === "eq" ? v.hicut > 0 : reverb(row.live === true) > 0;
      const open = fx !== null && fx.key === row.key && fx.kind === kind;
      put(last, "fx-on", on, () => t.fx!.classList.toggle("on", on));
      put(last, "fx-open", open, () => t.fx!.setAttribute("aria-expanded", String(open)));
      put(last, "fx-lock", lock, () => setLock(t.fx!, lock, kind === "eq" ? TEXTS.eqTip : TEXTS.reverbTip));
    }
    if (t.pan && t.knob) {
      const pan = snapPan(v.pan);
      const dragging = drag !== null && drag.target === t.knob.parentElement;
      put(last, "pan", pan, () => {
        if (!dragging || t.pan!.valueAsNumber !== pan) t.pan!.value = String(pan);
        const ctx = t.knob!.getContext("2d");
        if (ctx) drawPanKnob(ctx, pan, Math.abs(pan) < 0.005, true);
        const tipText = panTip(pan);
        t.pan!.setAttribute("aria-valuetext", panLabel(pan));
        t.knob!.parentElement!.setAttribute("data-tip", tipText);
      });
      put(last, "pan-lock", lock, () => (t.pan!.disabled = disabled));
    }
    // The level text.
    if (row.me && !row.live) {
      const own = ownLevel(row);
      put(last, "own-level", own.text, () => {
        t.level.replaceChildren(
          own.echo ? h("button", {type: "button", class: "mx-echo", "data-mix": "echo", "data-tip": TEXTS.echoLevelTip}, own.text) : own.text,
        );
        t.level.classList.toggle("warn", own.warn);
      });
    } else {
      const text = faderText(v.db);
      put(last, "level-text", text, () => (t.level.textContent = text));
    }
    if (t.unstage) {
      const locked = row.unstage === "locked";
      put(last, "unstage", locked, () => {
        t.unstage!.disabled = locked;
        t.unstage!.setAttribute("data-tip", locked ? PREVIEW_REFUSAL : TEXTS.unstageTip);
      });
    }
    if (t.fader && t.faderCanvas) {
      const pos = dbToFader(v.db);
      const faderH = sizing?.faderH ?? 52;
      put(last, "fader", pos, () => {
        if (doc.activeElement !== t.fader || t.fader!.valueAsNumber !== pos) t.fader!.value = String(pos);
        t.fader!.setAttribute("aria-valuetext", faderText(v.db));
      });
      put(last, "fader-draw", `${pos}|${faderH}`, () => {
        if (t.faderCanvas!.height !== faderH) t.faderCanvas!.height = faderH;
        const ctx = t.faderCanvas!.getContext("2d");
        if (!ctx) return;
        ctx.clearRect(0, 0, 32, faderH);
        drawFader(ctx, 16, pos, 0, 5, faderH - 10);
      });
      put(last, "fader-lock", lock, () => {
        t.fader!.disabled = disabled;
        const tip = lock ?? TEXTS.faderTip;
        t.fader!.parentElement!.setAttribute("data-tip", tip);
      });
    }
    updateMeter(t, row);
  };

  const setLock = (el: HTMLButtonElement, lock: string | null, tip?: string): void => {
    el.disabled = lock !== null;
    const text = lock ?? tip ?? null;
    if (text === null) el.removeAttribute("data-tip");
    else el.setAttribute("data-tip", text);
  };

  const meterKey = (row: BandRow): string => (row.master ? (row.live ? "live-master" : "master") : row.me && !row.live ? "me" : row.key);

  const updateMeter = (t: Track, row: BandRow): void => {
    const key = meterKey(row);
    const dB = model().meterLevel(key);
    const clip = row.master ? model().meterClip(key) : dB >= 0;
    // Whole pixels of the meter's height, drawn as a scale so a change costs no layout.
    const height = sizing ? sizing.faderH * sizing.s : 52;
    const px = Math.round(meterFill(dB) * height);
    const colour = meterColour(dB, clip);
    put(t.last, "meter-px", px, () => (t.fill.style.transform = `scaleY(${+(px / height).toFixed(5)})`));
    put(t.last, "meter-colour", colour, () => (t.fill.className = `mx-meter-fill ${colour}`));
    put(t.last, "meter-clip", clip, () => t.meter.classList.toggle("clip", clip));
  };

  const updateHead = (band: Band): void => {
    const c = countText(band.title);
    put(headLast, "count", c, () => (count.textContent = c));
    const text = modes().help();
    put(headLast, "help", text, () => (help.textContent = text));
  };

  const updateEdges = (): void => {
    if (!edgesDirty || !root || root.hidden) return;
    edgesDirty = false;
    const left = tracksBox.scrollLeft;
    const width = tracksBox.clientWidth;
    const remain = tracksBox.scrollWidth - width - left;
    arrowLeft.hidden = !(left > 1);
    arrowRight.hidden = !(remain > 1);
    let badLeft = false;
    let badRight = false;
    for (const t of refs.values()) {
      if (t.row.master) continue;
      if (linkLevel(t.row.link, t.row.lost === true) === "") continue;
      // Out of sight: its middle (where the link shows) beyond the edge.
      const middle = t.root.offsetLeft - tracksBox.offsetLeft + t.root.offsetWidth / 2;
      if (middle < left) badLeft = true;
      if (middle > left + width) badRight = true;
    }
    edgeLeft.hidden = !badLeft;
    edgeRight.hidden = !badRight;
  };

  // ---- the effect pop-up --------------------------------------------------------

  const openPop = (key: string, kind: "eq" | "reverb", button: HTMLElement): void => {
    if (fx && fx.key === key && fx.kind === kind) {
      closePop(false);
      return;
    }
    if (fx) closePop(false);
    fx = {kind, key, pending: null, timer: null};
    const row = refs.get(key)?.row;
    const live = row?.live === true;
    const name = kind === "eq" ? TEXTS.hiCut : TEXTS.reverbName;
    const helpText = kind === "eq" ? TEXTS.hiCutHelp : live ? TEXTS.liveReverbHelp : TEXTS.reverbHelp;
    popKnob = makeCanvas(KNOB, KNOB, "mx-knob-canvas");
    popInput = h("input", {type: "range", class: "mx-fx-input", min: 0, max: 100, step: kind === "eq" ? 1 : 5, value: 0, "aria-label": name, "data-tip": helpText}) as HTMLInputElement;
    popValue = h("span", {class: "mx-fx-value"});
    popRows.replaceChildren(h("div", {class: "mx-pop-row"}, h("span", {class: "mx-fx-name"}, name), h("div", {class: "mx-knob", "data-knob": "fx", "data-tip": helpText}, popKnob, popInput), popValue));
    pop.setAttribute("aria-label", kind === "eq" ? TEXTS.fx : TEXTS.reverbName);
    popSig = "";
    pop.hidden = false;
    updatePop();
    // Above its button, centred on it and inside the window.
    const b = button.getBoundingClientRect();
    const p = pop.getBoundingClientRect();
    const margin = 4;
    const x = Math.max(margin, Math.min(win.innerWidth - p.width - margin, b.left + b.width / 2 - p.width / 2));
    pop.style.left = `${x}px`;
    pop.style.top = `${Math.max(margin, b.top - p.height - 4)}px`;
    popInput.focus();
  };

  const updatePop = (): void => {
    if (!fx || !popInput || !popValue || !popKnob) return;
    const v = effectValue(fx);
    const sig = `${fx.kind}|${v}`;
    if (sig === popSig) return;
    popSig = sig;
    if (!drag) popInput.value = String(v);
    popValue.textContent = fx.kind === "eq" ? hiCutLabel(v) : reverbText(v);
    const ctx = popKnob.getContext("2d");
    if (ctx) drawPanKnob(ctx, v / 50 - 1, v === 0, false);
  };

  const closePop = (focusButton: boolean): void => {
    if (!fx) return;
    const closing = fx;
    sendReverb(closing);
    fx = null;
    pop.hidden = true;
    popRows.replaceChildren();
    popInput = popKnob = null;
    popValue = null;
    if (focusButton) (refs.get(closing.key)?.fx ?? null)?.focus();
  };

  // ---- pointer and keys ---------------------------------------------------------

  const trackOf = (el: Element): Track | null => {
    const article = el.closest("article.mx-track");
    return article ? refs.get(article.getAttribute("data-key") ?? "") ?? null : null;
  };

  function onClick(event: Event): void {
    const target = (event.target as Element).closest("[data-mix]");
    if (!target || (target as HTMLButtonElement).disabled) return;
    const action = target.getAttribute("data-mix");
    const t = trackOf(target);
    switch (action) {
      case "scroll-left":
      case "scroll-right": {
        const first = tracksBox.firstElementChild as HTMLElement | null;
        const step = first ? first.offsetWidth : 80;
        tracksBox.scrollBy({left: action === "scroll-left" ? -step : step, behavior: "smooth"});
        return;
      }
      case "mute":
        if (t) toggleMute(t.row);
        return;
      case "solo":
        if (t) toggleSolo(t.row);
        return;
      case "fx":
        if (t) openPop(t.row.key, target.getAttribute("data-fx") as "eq" | "reverb", target as HTMLElement);
        return;
      case "self":
        deps.area("roomExit").toggleSendMute();
        return;
      case "echo":
        deps.area("roomExit").openEchoCard();
        return;
      case "person":
        if (t) people.openCardForMember(t.row.key);
        return;
      case "unstage":
        void deps.area("seats").leaveStage();
        return;
      case "pick":
        if (t) modes().chooseMix(t.row.live ? "live" : "monitor");
        return;
    }
    if (action) modes().action(action, target as HTMLElement);
  }

  function onDoubleClick(event: Event): void {
    const knob = (event.target as Element).closest("[data-knob]");
    if (!knob) return;
    const kind = knob.getAttribute("data-knob");
    if (kind === "fx") setEffect(0, true);
    const t = trackOf(knob);
    if (!t || t.row.readOnly) return;
    if (kind === "pan") setPan(t.row, 0);
    else if (kind === "fader") setDb(t.row, 0);
  }

  function onPointerDown(event: PointerEvent): void {
    interacting = true;
    const knob = (event.target as Element).closest("[data-knob]") as HTMLElement | null;
    if (!knob || event.button !== 0) return;
    const kind = knob.getAttribute("data-knob");
    const t = trackOf(knob);
    if (kind !== "fx" && (!t || t.row.readOnly)) return;
    const input = knob.querySelector("input") as HTMLInputElement | null;
    let start: number;
    let perPx: number;
    let set: (v: number) => void;
    if (kind === "fx") {
      if (!fx) return;
      start = effectValue(fx);
      perPx = 1;
      set = (v) => setEffect(v, false);
    } else if (kind === "pan") {
      start = values(t!.row).pan;
      perPx = 0.02;
      set = (v) => setPan(t!.row, v);
    } else {
      start = dbToFader(values(t!.row).db);
      // The whole travel over the fader's drawn length.
      const length = sizing ? (sizing.faderH - 10) * sizing.s : 42;
      perPx = (FADER_MAX - FADER_MIN) / Math.max(1, length);
      set = (v) => setDb(t!.row, Math.round(v));
    }
    event.preventDefault();
    input?.focus();
    try {
      knob.setPointerCapture(event.pointerId);
    } catch {
      // A synthetic pointer has nothing to capture.
    }
    drag = {pointer: event.pointerId, startY: event.clientY, start, perPx, set, target: knob, end: () => undefined};
  }

  function onPointerMove(event: PointerEvent): void {
    if (!drag || event.pointerId !== drag.pointer) return;
    drag.set(drag.start + (drag.startY - event.clientY) * drag.perPx);
    const tip = drag.target.getAttribute("data-knob") === "pan" ? drag.target.getAttribute("data-tip") : null;
    if (tip) showTip(drag.target, tip);
  }

  function endDrag(): void {
    drag = null;
    interacting = false;
  }

  function onPointerEnd(event: Event): void {
    const id = (event as PointerEvent).pointerId;
    if (drag && id !== undefined && id !== drag.pointer && event.type !== "pointercancel") return;
    endDrag();
  }

  function onKnobWheel(event: WheelEvent): void {
    const knob = (event.target as Element).closest("[data-knob]");
    if (!knob) return;
    event.preventDefault();
    event.stopPropagation();
    const up = event.deltaY < 0;
    const kind = knob.getAttribute("data-knob");
    if (kind === "fx" && fx) setEffect(effectValue(fx) + (up ? 1 : -1) * (fx.kind === "eq" ? 1 : 5), true);
    const t = trackOf(knob);
    if (!t || t.row.readOnly) return;
    if (kind === "pan") setPan(t.row, values(t.row).pan + (up ? 0.05 : -0.05));
    else if (kind === "fader") setDb(t.row, dbToFader(values(t.row).db) + (up ? 1 : -1));
  }

  function onTracksWheel(event: WheelEvent): void {
    if ((event.target as Element).closest("[data-knob]")) return;
    const dx = event.deltaX !== 0 ? event.deltaX : event.deltaY;
    if (dx === 0) return;
    event.preventDefault();
    tracksBox.scrollLeft += dx;
  }

  function onInput(event: Event): void {
    const input = event.target as HTMLInputElement;
    if (input.type !== "range") return;
    const value = input.valueAsNumber;
    if (input.classList.contains("mx-fx-input")) {
      setEffect(value, false);
      return;
    }
    const t = trackOf(input);
    if (!t || t.row.readOnly) return;
    // The change event repeats the last input's value: the same value again is no change.
    if (input.classList.contains("mx-pan-input")) {
      if (snapPan(value) !== snapPan(values(t.row).pan)) setPan(t.row, value);
    } else if (input.classList.contains("mx-fader-input")) {
      if (faderToDb(value) !== values(t.row).db) setDb(t.row, value);
    }
  }

  function onKey(event: KeyboardEvent): void {
    const target = event.target as HTMLElement;
    if (event.key === "Escape" && fx) {
      event.preventDefault();
      event.stopPropagation();
      closePop(true);
      return;
    }
    if (event.key === " " && target.classList.contains("mx-fader-input")) {
      event.preventDefault();
      trackOf(target)?.mute?.focus();
    }
  }

  function onOutsidePress(event: Event): void {
    if (!fx) return;
    const target = event.target as Element;
    if (pop.contains(target) || target.closest?.(".mx-fx")) return;
    closePop(false);
  }

  function onScroll(): void {
    edgesDirty = true;
    if (fx) closePop(false);
  }

  // ---- tooltips ------------------------------------------------------------------

  function showTip(el: Element, text: string): void {
    const tip = doc.getElementById("sb-tip");
    if (!tip) return;
    tip.textContent = text;
    tip.hidden = false;
    const r = el.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    const left = Math.max(4, Math.min(win.innerWidth - 4 - t.width, r.right - t.width));
    const above = r.top - 4 - t.height;
    tip.style.left = `${left}px`;
    tip.style.top = `${above >= 4 ? above : r.bottom + 4}px`;
  }

  function onTipOver(event: Event): void {
    const el = (event.target as Element).closest?.("[data-tip]");
    if (!el || !root?.contains(el)) return;
    const text = el.getAttribute("data-tip");
    if (text) showTip(el, text);
  }

  function onTipOut(event: Event): void {
    const from = (event.target as Element).closest?.("[data-tip]");
    const to = (event as MouseEvent).relatedTarget as Element | null;
    if (!from || (to && from.contains(to))) return;
    const tip = doc.getElementById("sb-tip");
    if (tip) tip.hidden = true;
  }

  // ---- rows -----------------------------------------------------------------------

  const stripRows = (band: Band, v: ViewContext): BandRow[] => {
    const state: EngineState | null = store.state;
    const room = roomState(state);
    const list = roomMembers(room) ?? [];
    const sources = sourceRows({
      channels: model().channelRows(),
      engine: bridge.native,
      you: memberId(room?.you),
      members: list,
      report: record(state?.report),
      rate: (ms) => deps.area("linkRating").rateLatency(ms),
    });
    const masters = deps.area("roomRoles").panels(v.role).mixerMasters;
    const masterRows: BandRow[] = masters.includes("master") || masters.includes("pick") ? [{key: "master", name: TEXTS.master, master: true}] : [];
    const memberRows = band.rows.filter((r) => !r.master);
    const base = [...memberRows, ...sources, ...band.rows.filter((r) => r.master), ...masterRows.filter((m) => !band.rows.some((r) => r.key === m.key))];
    return bridge.native ? modes().rows(base) : base;
  };

  const hide = (): void => {
    if (!root || root.hidden) return;
    closePop(false);
    modes().closeMenus();
    root.hidden = true;
    deps.area("solo").renderSolo(root, true, null);
    endDrag();
  };

  return {
    renderMixerStrip(band) {
      if (!inRoom()) {
        hide();
        return;
      }
      root ??= build();
      view = deps.area("roomRoles").view();
      modes().frame(view, band);
      const next = stripRows(band, view);
      const sig = rowsSignature(next);
      if (sig !== signature && !interacting) {
        signature = sig;
        rebuild(next);
      }
      rows = next;
      if (root.hidden) {
        root.hidden = false;
        edgesDirty = true;
      }
      applySizing();
      updateHead(band);
      modes().renderHead(controls, view);
      modes().renderListener(listenBox);
      deps.area("solo").renderSolo(root, false, entryLock(view));
      const silent = silentRows(rows, values);
      rows.forEach((row, i) => {
        const t = refs.get(row.key);
        if (t) updateTrack(t, row, silent[i]!);
      });
      updatePop();
      updateEdges();
    },
    setMixerLayout(next) {
      layout = next;
      edgesDirty = true;
      applySizing();
    },
    mixerStripTop: () => (inRoom() && layout ? layout.stripTop : null),
    mixerReservedHeight: () => (inRoom() ? STRIP_HEIGHT : 0),
    mixerPopupOpen: () => (fx ? fx.kind : deps.area("solo").soloPopupOpen() ? "solo" : ""),
    hideMixerStrip: () => hide(),
  };
}
