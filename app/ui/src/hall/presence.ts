import {placeholder, type Deps, type HallIconName, type HallPresence} from "../areas";
import {shellError} from "../bridge/errors";
import {openPanelKind, panelIsExternal} from "../panels/panels";
import {needsSignIn} from "../screens/signin_model";
import {hallIcon, setHallAction} from "./icons";
import {meterCells, showHallInstrument, updateMeter} from "./meter_view";
import {InstrumentPicker} from "./picker_view";
import {deviceLine, inputLevel, latencyText} from "./readout";
import {decideFirstVisit, flagStore, hallTip, markTipSeen, tipSeen, tipsShown, type FlagStore, type HallTip} from "./tips";
import {TipsView} from "./tips_view";

// The hall's presence: whether the hall is entered and the usage events of
// entering and leaving it, the newcomer's tips, the line icons, the
// instrument picker and the audio readout, as the hall area other screens ask.

/** The decor editor (a later area): the hall does not show while it edits. */
export interface DecorEditor {
  editing(): boolean;
  /** Turns the editor on in the personal space. */
  startEditing(): void;
}

export interface PresenceOptions {
  /** Local and session storage as raw flags (the page's own by default). */
  local?: FlagStore;
  session?: FlagStore;
  decor?: DecorEditor;
  /** Whether a device panel is open, and whether it draws itself in HTML. */
  panel?: {open(): boolean; external(): boolean};
}

export function createHallPresence(deps: Deps, options: PresenceOptions = {}): HallPresence {
  const {win, bridge} = deps;
  const doc = win.document;
  const local = options.local ?? flagStore(() => win.localStorage);
  const session = options.session ?? flagStore(() => win.sessionStorage);
  const decor = options.decor ?? placeholder<DecorEditor>("decor", {editing: () => false, startEditing: () => undefined}, deps);
  const panel = options.panel ?? {open: () => openPanelKind() !== null, external: panelIsExternal};
  const dialogs = () => deps.area("hallDialogs");
  const root = (): HTMLElement | null => dialogs().state.el;

  let reported = false;
  let first: boolean | null = null;

  const hallShows = (): boolean => dialogs().state.on && !decor.editing();
  const signedIn = (): boolean => {
    const poll = deps.area("boot").poll;
    return poll.checked && !needsSignIn(poll.state);
  };
  const entered = (): boolean => hallShows() && signedIn();

  const firstVisit = (): boolean => {
    if (first === null && entered()) first = decideFirstVisit(session, local);
    return first ?? false;
  };

  const updateHallPresence = (): void => {
    const now = entered();
    if (now) firstVisit();
    if (now === reported) return;
    reported = now;
    bridge.report(now ? "lobby_enter" : "lobby_leave");
  };

  // Once seen, a tip stays seen for the page: the frames ask storage no more.
  const seen = new Set<string>();
  const isSeen = (tip: HallTip): boolean => {
    if (seen.has(tip.id)) return true;
    if (!tipSeen(local, tip)) return false;
    seen.add(tip.id);
    return true;
  };

  const tips = new TipsView({
    win,
    root,
    closed: (tip) => {
      markTipSeen(local, tip);
      renderHallTips();
    },
  });
  const renderHallTips = (): void => {
    tips.render(
      tipsShown({
        seen: isSeen,
        firstVisit: firstVisit(),
        entered: entered(),
        panelOpen: panel.open(),
        anchorExists: (tip) => tips.anchorOf(tip) !== null,
      }),
    );
    watchTipButtons();
  };

  // Pressing help while its tip shows, or opening the wardrobe, is as good as
  // closing the tip. Heard after the hall's own click handler (added when the
  // hall was built, before the first tips), which may still ask whether the
  // help tip showed.
  let watched: HTMLElement | null = null;
  const watchTipButtons = (): void => {
    const hall = root();
    if (hall === null || hall === watched) return;
    watched = hall;
    hall.addEventListener("click", (event) => {
      const action = (event.target as Element | null)?.closest?.("[data-hall]")?.getAttribute("data-hall");
      if (action === "help" && tips.showing("help-tip")) area.markTipSeen("help-tip");
      else if (action === "wardrobe") area.markTipSeen("wardrobe-tip");
    });
  };

  const picker = new InstrumentPicker({
    win,
    button: () => root()?.querySelector<HTMLElement>('[data-hall="instrument"]') ?? null,
    current: () => deps.area("look").currentLook().instrument ?? "",
    choose: (code) => {
      deps
        .area("look")
        .setInstrument(code)
        .catch((e: unknown) => deps.area("hallNotice").show(shellError(e).message));
    },
  });

  const area: HallPresence = {
    enterHall() {
      dialogs().state.on = true;
      updateHallPresence();
      deps.area("scenes").switchScene("lobby");
    },
    leaveHall() {
      dialogs().state.on = false;
      updateHallPresence();
      picker.close(false);
      if (dialogs().state.dialog !== null) dialogs().closeHallDialog(false);
    },
    updateHallPresence,
    hallShows,
    hallShowsDeviceClass: () => hallShows() && panel.open() && !panel.external(),
    firstVisit,
    startDecorating() {
      area.leaveHall();
      deps.area("scenes").switchScene("space");
      decor.startEditing();
    },
    renderHallTips,
    tipShowing: (id) => tips.showing(id),
    markTipSeen(id) {
      markTipSeen(local, hallTip(id));
      tips.hide(id);
      renderHallTips();
    },
    hallIcon: (name: HallIconName) => hallIcon(doc, name),
    setHallAction,
    toggleInstrumentPicker: () => picker.toggle(),
    closeInstrumentPicker: (focusButton) => picker.close(focusButton),
    instrumentPickerKey: (event) => picker.key(event),
    showHallInstrument,
    deviceLine,
    latencyText,
    inputLevel,
    meterCells: () => meterCells(doc),
    updateMeter,
  };
  return area;
}
