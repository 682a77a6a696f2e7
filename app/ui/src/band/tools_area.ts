import {placeholder, type BandTools, type Deps} from "../areas";
import {isHiddenRoom} from "../core/derived";
import {finite, memberId, members, record, roomState, text} from "../core/snapshot";
import {closePanel, openPanel, openPanelKind, registerPanel} from "../panels/panels";
import type {MetronomeState} from "../world/animations";
import {keeperOf, Metronome, METRONOME_TRACK, Tapper, clampBpm, type Keeper} from "./metronome";
import {metronomePanel, type MetronomePanelModel} from "./metronome_panel";
import {
  backingStatus,
  BAR_TEXTS,
  buildMetroBar,
  buildTools,
  drawMetroBar,
  isToolKey,
  metroStatus,
  recordStatus,
  tabKeyTarget,
  tempoText,
  TOOL_KEYS,
  typedTempo,
  visibleToolsOf,
  type BackingStatus,
  type MetroBarElements,
  type MetroBarView,
  type ToolKey,
  type ToolsElements,
} from "./tools";

// The band tools as the page runs them: the tab panel above the sidebar's
// chat, the metronome (its model on the store, the bridge and the clock), its
// bar in the metronome tab and its panel on the canvas. The backing player is
// a later area: it places itself in the backing pane and tells its status.

interface BackingState {
  backingStatus(): BackingStatus;
}

/** The band tools' area, with what its tests read. */
export interface BandToolsArea extends BandTools {
  readonly metronome: Metronome;
  readonly tapper: Tapper;
  /** The panel and the bar once built; null before. */
  elements(): {tools: ToolsElements | null; bar: MetroBarElements | null};
}

export function createBandTools(deps: Deps): BandToolsArea {
  const {bridge, clock, store, win} = deps;
  const doc = win.document;
  const backing: BackingState = {backingStatus: () => deps.area("backingPlayer").backingStatus()};
  const engine = (): boolean => bridge.native;

  const metronome = new Metronome({
    clock,
    engine,
    send: (changes) => store.pageRequest("/api/metronome", changes),
    notice: (line) => deps.area("hallNotice").show(line),
    report: (name, params) => bridge.report(name, params),
    hiddenGm: () => isHiddenRoom(store),
  });
  const tapper = new Tapper(METRONOME_TRACK, {
    clock,
    engine,
    tap: (track) => store.pageRequest("/api/tap", {track}),
    report: (name, params) => bridge.report(name, params),
    tempo: (bpm) => {
      if (!metronome.mayControl()) return;
      metronome.send({on: true, own: true, bpm, beat_one_ago_ms: halfRoundTrip()});
    },
  });
  // Where the click starts for the others: half my round trip to the relay ago.
  const halfRoundTrip = (): number => {
    if (!engine()) return 0;
    const rtt = finite(record(store.state?.report)?.rtt_ms);
    return rtt === null || rtt < 0 ? 0 : Math.round(rtt / 2);
  };

  store.onStateChange((state) => {
    if (!store.live) return;
    const room = roomState(state);
    metronome.applyEngine(room ? room.metronome : {on: false}, finite(state.metronome_beat_one_ago_ms));
  });

  const keeper = (): Keeper | null => {
    if (!store.live) return null;
    const room = roomState(store.state);
    const list = members(room) ?? [];
    return keeperOf(room?.metronome, memberId(room?.you), (id) => text(list.find((m) => m.id === id)?.name) ?? null);
  };
  const tapping = (): boolean => tapper.tapping(clock.now());
  const tapped = (): number | null => (tapping() ? tapper.tempoOf() : null);
  const shownTempo = (): number => tapped() ?? metronome.bpm;

  // ---- the tab panel ---------------------------------------------------------
  let tools: ToolsElements | null = null;
  let current: ToolKey = "backing";

  const inRoom = (): boolean => deps.area("scenes").world?.mode === "room";
  const visibleTools = (): ToolKey[] => {
    if (!inRoom()) return visibleToolsOf(false, []);
    const roles = deps.area("roomRoles");
    return visibleToolsOf(true, roles.panels(roles.view().role).tools.show);
  };

  const makeTools = (): ToolsElements => {
    if (tools !== null) return tools;
    const made = buildTools(doc);
    const chat = doc.getElementById("sb-chat");
    if (chat?.parentElement) chat.parentElement.insertBefore(made.root, chat);
    else doc.body.appendChild(made.root);
    made.list.addEventListener("click", (event) => {
      const tab = (event.target as Element | null)?.closest?.("[data-tool]") as HTMLElement | null;
      const key = tab?.getAttribute("data-tool") ?? "";
      if ((event as MouseEvent).detail > 0) tab?.blur();
      if (isToolKey(key)) selectTool(key, {focus: false});
    });
    made.list.addEventListener("keydown", (event) => {
      const target = tabKeyTarget(event.key, current, visibleTools());
      if (target === null) return;
      event.preventDefault();
      selectTool(target, {focus: true});
    });
    tools = made;
    return made;
  };

  const selectTool = (key: string, options: {focus?: boolean} = {}): void => {
    if (!isToolKey(key) || !visibleTools().includes(key)) return;
    const el = makeTools();
    if (current === "metro" && key !== "metro" && editing) endEdit(true);
    const changed = key !== current;
    current = key;
    for (const k of TOOL_KEYS) {
      const on = k === key;
      el.panes[k].hidden = !on;
      el.tabs[k].setAttribute("aria-selected", on ? "true" : "false");
      el.tabs[k].tabIndex = on ? 0 : -1;
    }
    if (changed) deps.area("roomSidebar").sizeSidebarText();
    if (options.focus) el.tabs[key].focus();
  };

  const setTone = (el: HTMLElement, status: {text: string; tone: string}): void => {
    if (el.textContent !== status.text) el.textContent = status.text;
    if (el.getAttribute("data-tone") !== status.tone) el.setAttribute("data-tone", status.tone);
  };
  const toggleClass = (el: Element, name: string, on: boolean): void => {
    if (el.classList.contains(name) !== on) el.classList.toggle(name, on);
  };

  const refreshTools = (): void => {
    const el = makeTools();
    const visible = visibleTools();
    toggleClass(el.root, "sb-off", visible.length === 0);
    toggleClass(el.list, "sb-off", visible.length <= 1);
    for (const k of TOOL_KEYS) {
      const off = !visible.includes(k);
      toggleClass(el.tabs[k], "sb-off", off);
      toggleClass(el.panes[k], "sb-off", off);
    }
    if (visible.length > 0 && !visible.includes(current)) selectTool(visible[0]!);
    setTone(el.states.backing, backingStatus(backing.backingStatus()));
    setTone(el.states.metro, metroStatus(metronome.on, tempoText(shownTempo())));
    setTone(el.states.record, recordStatus(deps.area("recording").recordingInfo()));
  };

  const resetTools = (): void => {
    if (editing) endEdit(false);
    if (tools === null) return;
    current = "backing";
    for (const k of TOOL_KEYS) {
      const on = k === "backing";
      tools.panes[k].hidden = !on;
      tools.tabs[k].setAttribute("aria-selected", on ? "true" : "false");
      tools.tabs[k].tabIndex = on ? 0 : -1;
    }
  };

  // ---- the metronome bar -------------------------------------------------------
  let bar: MetroBarElements | null = null;
  let editing = false;

  const makeBar = (): MetroBarElements => {
    if (bar !== null) return bar;
    const made = buildMetroBar(doc, (action) => metroAction(action));
    made.input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        endEdit(true);
      } else if (event.key === "Escape") {
        // The Escape is the edit's: no panel closes and no walking key hears it.
        event.preventDefault();
        event.stopPropagation();
        endEdit(false);
      }
    });
    made.input.addEventListener("blur", () => {
      if (editing) endEdit(true);
    });
    makeTools().panes.metro.appendChild(made.root);
    bar = made;
    return made;
  };

  const endEdit = (commit: boolean): void => {
    if (!editing || bar === null) return;
    editing = false;
    const typed = bar.input.value;
    bar.input.hidden = true;
    bar.tempo.hidden = false;
    if (!commit) return;
    const bpm = typedTempo(typed);
    if (bpm !== null && bpm !== metronome.bpm) metronome.send({bpm});
  };

  const barView = (): MetroBarView => {
    const running = metronome.on;
    const who = keeper();
    const beat = metronome.beatPosition(clock.now());
    const lights = Array.from({length: metronome.beats}, (_, i) =>
      beat !== null && beat.beat === i ? ((metronome.accents >> i) & 1 ? "accent" : "beat") : "",
    );
    const control = metronome.mayControl();
    return {
      tempoText: tempoText(shownTempo()),
      status: running ? (who ? `${who.name} · ${BAR_TEXTS.playing}` : BAR_TEXTS.playing) : BAR_TEXTS.stopped,
      lights,
      main: running ? "stop" : "start",
      mainDisabled: !running && !control,
      tapDisabled: !control,
      tapPressed: tapping(),
    };
  };

  const refreshMetroBar = (): void => {
    drawMetroBar(makeBar(), barView());
  };

  const metroAction = (key: string): void => {
    switch (key) {
      case "minus":
      case "plus":
        metronome.send({bpm: clampBpm(metronome.bpm + (key === "plus" ? 1 : -1))});
        return;
      case "tap":
        if (metronome.mayControl()) tapper.tap(clock.now());
        return;
      case "start":
      case "stop":
        metronome.toggle("sidebar");
        return;
      case "settings":
        openPanel("metronome");
        return;
      case "tempo": {
        if (editing || tapping()) return;
        const el = makeBar();
        editing = true;
        el.input.value = String(metronome.bpm);
        el.tempo.hidden = true;
        el.input.hidden = false;
        el.input.focus();
        el.input.select();
        return;
      }
      default:
        return;
    }
  };

  // ---- the canvas panel ------------------------------------------------------
  const panelModel: MetronomePanelModel = {
    metronome,
    tapper,
    clock,
    prototype: () => !engine(),
    keeper,
    tapped,
    tapping,
  };
  registerPanel("metronome", metronomePanel(panelModel));

  return {
    metronome,
    tapper,
    elements: () => ({tools, bar}),
    toolPane: (key) => (isToolKey(key) ? makeTools().panes[key] : null),
    selectTool,
    refreshTools,
    resetTools,
    visibleTools,
    refreshMetroBar,
    metroAction,
    metronomeState: (): MetronomeState => ({on: metronome.on, bpm: metronome.bpm, start: metronome.startedAt}),
    metronomePanelOpen: () => openPanelKind() === "metronome",
    closeMetronomePanel: () => {
      if (openPanelKind() === "metronome") closePanel();
    },
  };
}
