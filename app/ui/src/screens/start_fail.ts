import type {Bridge, EngineState} from "../bridge/bridge";
import type {Clock} from "../core/clock";
import {createH} from "../core/dom";
import {StartFailState, startHint, type StartFailure} from "./audio_watch";

// The full-window failure box, the slow-audio hint and the boot screen's end.

export const PAGE_ERROR_STEP = "page_error";
export const HALL_DRAW_TAG = "畫大廳";

interface BootWatchdog {
  done?: () => void;
  report?: (step: string, message: string) => void;
  fail?: (step: string, message: string) => void;
}

export interface StartFailDeps {
  win: Window;
  clock: Clock;
  bridge: Bridge;
  platform: () => string | null;
  openPanel: (kind: string) => void;
  hallFrame: () => void;
  /** The sign-in status has been read (or there is nothing to read). */
  signInChecked: () => boolean;
}

export class StartFailScreen {
  readonly model: StartFailState;
  pageReady = false;
  engineDown = false;
  private box: HTMLElement | null = null;
  private hint: HTMLElement | null = null;
  private booted = false;

  constructor(private readonly deps: StartFailDeps) {
    this.model = new StartFailState(deps.clock);
  }

  private get doc(): Document {
    return this.deps.win.document;
  }

  private watchdog(call: (boot: BootWatchdog) => void): void {
    try {
      const boot = (this.deps.win as {__tvBoot?: BootWatchdog}).__tvBoot;
      if (boot) call(boot);
    } catch {
      // The boot page's own limits still stand guard.
    }
  }

  private bootLog(): string {
    const log = (this.deps.win as {__TOVALUNE_BOOT__?: {log?: unknown}}).__TOVALUNE_BOOT__?.log;
    return typeof log === "string" ? log : "";
  }

  private hideBootScreen(): void {
    const el = this.doc.getElementById("boot-screen");
    if (el) el.hidden = true;
  }

  reportBootFailure(step: string, message: string, log: string = this.bootLog()): void {
    try {
      this.showStartFailure(message, log, false);
    } catch {
      this.watchdog((boot) => boot.fail?.(step, message));
      return;
    }
    this.watchdog((boot) => boot.report?.(step, message));
    this.hideBootScreen();
  }

  /** The engine did not start: its reason stays on screen whatever times out after. */
  engineFailedToStart(message: string, log: string): void {
    this.engineDown = true;
    this.reportBootFailure("engine_state", message, log);
  }

  markPageReady(): void {
    this.pageReady = true;
  }

  finishBootIfReady(): void {
    if (this.booted || !this.pageReady || !this.deps.signInChecked()) return;
    this.booted = true;
    this.hideBootScreen();
    this.watchdog((boot) => boot.done?.());
    try {
      this.deps.hallFrame();
    } catch (e) {
      this.deps.bridge.logError(HALL_DRAW_TAG, e);
    }
  }

  private build(): HTMLElement {
    const h = createH(this.doc);
    const quit = h("button", {class: "dk-button startfail-quit", type: "button", on: {click: () => this.quit()}}, "結束 Tova Lune");
    const change = h("button", {class: "dk-button startfail-switch", type: "button", on: {click: () => this.switchInterface()}}, "換錄音介面");
    const box = h(
      "div",
      {id: "startfail", class: "overlay dk-screen"},
      h(
        "div",
        {class: "startfail-box dk-box", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "startfail-title"},
        h("div", {class: "startfail-title", id: "startfail-title"}, "Tova Lune 啟動失敗"),
        h("div", {class: "startfail-reason"}),
        h("div", {class: "startfail-log"}, "紀錄檔:", h("span", {class: "startfail-path"}), h("br"), "出問題時請把這個檔傳給我們"),
        h("div", {class: "startfail-buttons"}, change, quit),
      ),
    );
    this.doc.body.appendChild(box);
    return box;
  }

  showStartFailure(reason: string, log: string, switchable: boolean): void {
    this.model.show({reason, log, switchable});
    this.draw(this.model.failed);
    this.setHint(false);
  }

  clearStartFailure(): void {
    this.model.clear();
    this.box?.classList.remove("show");
  }

  private draw(failure: StartFailure | null): void {
    if (failure === null) {
      this.box?.classList.remove("show");
      return;
    }
    this.box ??= this.build();
    const q = (sel: string) => this.box!.querySelector(sel) as HTMLElement;
    q(".startfail-reason").textContent = failure.reason;
    q(".startfail-path").textContent = failure.log;
    q(".startfail-log").hidden = failure.log === "";
    q(".startfail-switch").hidden = !failure.switchable;
    this.box.classList.add("show");
  }

  private setHint(shown: boolean): void {
    if (!shown && this.hint === null) return;
    if (this.hint === null) {
      this.hint = createH(this.doc)("div", {id: "starthint", class: "dk-box", role: "status"}, startHint(this.deps.platform()));
      this.doc.body.appendChild(this.hint);
    }
    this.hint.classList.toggle("show", shown);
  }

  /** The engine's "fatal" event. */
  onFatal(data: unknown): void {
    const fields = typeof data === "object" && data !== null ? (data as Record<string, unknown>) : {};
    const text = (v: unknown) => (typeof v === "string" ? v : "");
    this.showStartFailure(text(fields.message), text(fields.log), true);
  }

  watchAudioStart(state: EngineState | null): void {
    const view = this.model.watch(state);
    this.draw(view.box);
    this.setHint(view.hint);
  }

  private quit(): void {
    const bridge = this.deps.bridge;
    if (bridge.native) bridge.api("/api/quit", {}).catch(() => {});
  }

  private switchInterface(): void {
    this.model.dismiss();
    this.box?.classList.remove("show");
    this.deps.openPanel("setup");
  }
}
