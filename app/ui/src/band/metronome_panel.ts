import type {Clock} from "../core/clock";
import type {DevicePanel, PanelApi} from "../panels/panels";
import {accentGeometry, BEATS_MAX, BEATS_MIN, BPM_DEFAULT, BPM_MAX, BPM_MIN, clampBpm, type Keeper, type Metronome, type Tapper} from "./metronome";

// The metronome as a device panel on the canvas ("metronome"): power, tap
// tempo, the tempo's LCD with its step buttons, the note value, the beats per
// bar and the accents with their beat lamps. Everything it changes goes
// through the metronome's own send, shared with the whole band.

export const PANEL_TEXTS = {
  title: "節拍器",
  shared: "全團共用,誰都可以調",
  prototype: "全團共用,誰都可以調(原型模式:沒有聲音)",
  you: "你掌拍",
  server: "伺服器",
  hint: "拖或滾輪調速度 · 雙擊回到 120 · Esc 關閉",
  start: "開始",
  stop: "停止",
  tap: "跟著點",
  bpm: "BPM",
  note: "音符",
  quarter: "四分",
  eighth: "八分",
  perBar: "每小節",
  accents: "重音",
  accentsHint: "點一下切換,可以複選",
} as const;

export const PANEL_COLOURS = {
  running: "#2f9e5a",
  idle: "#3a3f4b",
  locked: "#2f3138",
  lampOn: "#b6ffcf",
  lampOff: "#15161b",
  white: "#ffffff",
  text: "#cfd3db",
  lockedText: "#6b7080",
  tapOn: "#facc15",
  tapText: "#e6e8ec",
  black: "#000000",
  lcdLit: "#9fc29a",
  lcdDim: "#7f9a7b",
  lcdInk: "#1d2b1d",
  lcdLabel: "#2f4a2f",
  dividerDark: "#1b1d23",
  dividerLight: "#3d414c",
  label: "#9aa0ad",
  accent: "#f59e0b",
  accentText: "#2a1a00",
  beatAccent: "#ffcc33",
  beatPlain: "#f0f0f0",
  beatOff: "#8a7a3a",
} as const;

export interface MetronomePanelModel {
  metronome: Metronome;
  tapper: Tapper;
  clock: Clock;
  prototype(): boolean;
  keeper(): Keeper | null;
  /** The tapped tempo while tapping, once known. */
  tapped(): number | null;
  tapping(): boolean;
}

export function panelSubtitle(prototype: boolean, running: boolean, keeper: Keeper | null): string {
  if (prototype) return PANEL_TEXTS.prototype;
  if (!running) return PANEL_TEXTS.shared;
  const who = keeper === null ? PANEL_TEXTS.server : keeper.you ? PANEL_TEXTS.you : `${keeper.name}掌拍`;
  return `${who} · ${PANEL_TEXTS.shared}`;
}

/** The lamp over an accent button: the current beat's by its accent, its off-beat dimmer, else dark. */
export function accentLamp(i: number, accents: number, beat: {beat: number; offBeat: boolean} | null): string {
  if (beat === null || beat.beat !== i) return PANEL_COLOURS.lampOff;
  if (beat.offBeat) return PANEL_COLOURS.beatOff;
  return (accents >> i) & 1 ? PANEL_COLOURS.beatAccent : PANEL_COLOURS.beatPlain;
}

export function metronomePanel(model: MetronomePanelModel): DevicePanel {
  const {metronome: m, tapper} = model;

  const draw = (api: PanelApi): void => {
    const control = m.mayControl();
    const running = m.on;
    const tapping = model.tapping();
    const c = PANEL_COLOURS;

    // Power.
    api.button(14, 30, 50, 14, running, c.running, control ? c.idle : c.locked);
    api.fill(18, 35, 3, 3, running ? c.lampOn : c.lampOff);
    api.text(running ? PANEL_TEXTS.stop : PANEL_TEXTS.start, 39, 39, {color: running ? c.white : control ? c.text : c.lockedText});
    api.press({id: "power", x: 14, y: 30, w: 50, h: 14, onPress: () => m.toggle("panel")});

    // Tap tempo.
    api.button(68, 30, 52, 14, tapping, c.tapOn, control ? c.idle : c.locked);
    api.text(PANEL_TEXTS.tap, 94, 39, {color: tapping ? c.black : control ? c.tapText : c.lockedText});
    api.press({
      id: "tap",
      x: 68,
      y: 30,
      w: 52,
      h: 14,
      onPress: () => {
        if (m.mayControl()) tapper.tap(model.clock.now());
      },
    });

    // The tempo: dragged, wheeled or typed in steps; only the value after a pause is sent.
    const shown = api.value({
      id: "tempo",
      x: 14,
      y: 50,
      w: 106,
      h: 40,
      min: BPM_MIN,
      max: BPM_MAX,
      step: 1,
      def: BPM_DEFAULT,
      perPx: 1,
      lazy: true,
      fmt: (v) => `${Math.round(v)} ${PANEL_TEXTS.bpm}`,
      get: () => m.bpm,
      set: (v) => {
        const bpm = clampBpm(Math.round(v));
        if (bpm !== m.bpm) m.send({bpm});
      },
    });
    api.lcd(14, 50, 106, 40, running || tapping ? c.lcdLit : c.lcdDim);
    const number = tapping ? (model.tapped() === null ? "…" : String(model.tapped())) : String(Math.round(shown));
    api.text(number, 67, 77.67, {color: c.lcdInk, scale: 4});
    api.text(PANEL_TEXTS.bpm, 116, 87, {color: c.lcdLabel, align: "right"});
    if (tapping) api.text(`點了 ${tapper.taps.length} 下`, 18, 59, {color: c.lcdLabel, align: "left"});

    [-5, -1, 1, 5].forEach((step, k) => {
      const x = 14 + 27 * k;
      const label = step < 0 ? `−${-step}` : `+${step}`;
      api.button(x, 96, 25, 12, false, c.idle, c.idle);
      api.text(label, x + 12.5, 105, {color: c.tapText});
      api.press({id: `step${step}`, x, y: 96, w: 25, h: 12, onPress: () => m.send({bpm: clampBpm(Math.round(shown) + step)})});
    });

    api.fill(128, 28, 1, 82, c.dividerDark);
    api.fill(129, 28, 1, 82, c.dividerLight);

    // The note value.
    api.text(PANEL_TEXTS.note, 136, 39, {color: c.label, align: "left"});
    ([[1, 136, PANEL_TEXTS.quarter], [2, 192, PANEL_TEXTS.eighth]] as const).forEach(([sub, x, label]) => {
      const on = m.subdivision === sub;
      api.button(x, 43, 52, 14, on, c.tapOn, c.idle);
      api.text(label, x + 26, 52, {color: on ? c.black : c.text});
      api.press({id: `sub${sub}`, x, y: 43, w: 52, h: 14, onPress: () => m.send({subdivision: sub})});
    });

    // Beats per bar.
    api.text(PANEL_TEXTS.perBar, 136, 71, {color: c.label, align: "left"});
    const beatsBy = (id: string, x: number, label: string, d: number): void => {
      api.button(x, 75, 16, 14, false, c.idle, c.idle);
      api.text(label, x + 8, 84, {color: c.text});
      api.press({
        id,
        x,
        y: 75,
        w: 16,
        h: 14,
        onPress: () => {
          const beats = Math.min(BEATS_MAX, Math.max(BEATS_MIN, m.beats + d));
          if (beats !== m.beats) m.send({beats});
        },
      });
    };
    beatsBy("beats-", 136, "−", -1);
    api.lcd(155, 75, 34, 14, c.lcdLit);
    api.text(`${m.beats} 拍`, 172, 84, {color: c.lcdInk});
    beatsBy("beats+", 192, "+", 1);

    // Accents.
    api.fill(10, 112, 236, 1, c.dividerDark);
    api.fill(10, 113, 236, 1, c.dividerLight);
    api.text(PANEL_TEXTS.accents, 14, 124, {color: c.label, align: "left"});
    api.text(PANEL_TEXTS.accentsHint, 40, 124, {color: c.lockedText, align: "left"});
    const {width, first, step} = accentGeometry(m.beats);
    const beat = m.beatPosition(model.clock.now());
    for (let i = 0; i < m.beats; i += 1) {
      const x = first + i * step;
      const on = ((m.accents >> i) & 1) === 1;
      api.fill(x + 2, 129, width - 4, 3, accentLamp(i, m.accents, beat));
      api.button(x, 134, width, 18, on, c.accent, c.idle);
      api.text(String(i + 1), x + width / 2, 146, {color: on ? c.accentText : c.text});
      api.press({id: `accent${i}`, x, y: 134, w: width, h: 18, onPress: () => m.send({accents: m.accents ^ (1 << i)})});
    }
  };

  return {
    title: PANEL_TEXTS.title,
    subtitle: () => panelSubtitle(model.prototype(), m.on, model.keeper()),
    hint: PANEL_TEXTS.hint,
    initialFocus: () => "power",
    draw,
  };
}
