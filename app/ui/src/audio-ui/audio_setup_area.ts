import type {AudioSetup, Deps} from "../areas";
import {documentBanner} from "../core/banner";
import type {InputHints} from "../core/state";
import {closePanel, currentDevice, openPanel, pageDrawing, registerPanel} from "../panels/panels";
import {HintCounter} from "./hints";
import {SetupDialogs, type SetupDeps} from "./setup_dialog";

// The page's areas over the audio set-up: the input hints the state loop runs,
// and the set-up dialog with its details page as device panels.

export const INPUT_ROUTE = "/api/input";

/** The hints on the page's store: counted by the state loop, accepted through the engine. */
export function createInputHints(deps: Deps): InputHints {
  const counter = new HintCounter();
  return {
    countLoudness: (state) => counter.countLoudness(state),
    updateEchoNotice: (state, now) => counter.updateEchoNotice(state, now),
    currentHint: () => counter.hint,
    currentHintText: () => counter.currentHintText(),
    acceptHint() {
      const accepted = counter.accept();
      if (accepted === null) return null;
      return deps.store.pageRequest(INPUT_ROUTE, accepted.args).then(() => accepted.confirmation);
    },
    dismissHint: () => counter.dismiss(),
    currentEchoNotice: () => counter.echoNotice(deps.clock.now()),
  };
}

/** What the set-up dialogs take from the page (tests hand their own). */
export function pageSetupDeps(deps: Deps): SetupDeps {
  const {store, bridge, clock} = deps;
  return {
    clock,
    live: () => store.live,
    state: () => store.state,
    request: (path, body) => store.pageRequest(path, body),
    report: (name, params) => bridge.report(name, params),
    notice: (text) => deps.area("hallNotice").show(text),
    banner: documentBanner(() => deps.win.document),
    markSwitching: (on) => void (store.switchShown = on),
    echoNotice: () => deps.area("inputHints").currentEchoNotice(),
    instrument: () => deps.area("look").currentLook().instrument ?? "",
    setInstrument: (code) => deps.area("look").setInstrument(code),
    installable: () => deps.area("dawPlugin").installable(),
    install: () => deps.area("dawPlugin").install(),
    openPanel: (kind) => void openPanel(kind),
    closePanel,
    textWidth: (text, scale) => pageDrawing.textWidth(text, scale),
    hovered: () => currentDevice()?.hover ?? null,
    focused: () => currentDevice()?.focus ?? null,
  };
}

export interface AudioSetupArea extends AudioSetup {
  readonly dialogs: SetupDialogs;
}

export function createAudioSetup(deps: Deps, setup: SetupDeps = pageSetupDeps(deps)): AudioSetupArea {
  const dialogs = new SetupDialogs(setup);
  return {
    dialogs,
    register() {
      registerPanel("setup", dialogs.setupPanel());
      registerPanel("setup-info", dialogs.infoPanel());
    },
  };
}
