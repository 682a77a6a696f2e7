import type {EngineState} from "../bridge/bridge";
import type {Clock} from "../core/clock";

// Whether the engine is stuck opening the audio device. A slow device gets a
// small hint first; one that never opens, or fails, gets the failure box.

export const HINT_AFTER_MS = 3000;
export const FAIL_AFTER_MS = 120_000;
export const AUDIO_NEVER_OPENED = "錄音介面兩分鐘都沒有打開。";
export const HINT_WINDOWS = "錄音介面還沒打開，請確認麥克風或錄音介面有接上";
export const HINT_OTHER = "音訊還沒打開，請確認喇叭或耳機有接上";

export function startHint(platform: string | null | undefined): string {
  return platform === "windows" ? HINT_WINDOWS : HINT_OTHER;
}

export interface StartFailure {
  reason: string;
  log: string;
  /** Picking another interface may fix it. */
  switchable: boolean;
}

export interface WatchView {
  /** The failure box to show, null for none. */
  box: StartFailure | null;
  hint: boolean;
}

const textOf = (value: unknown): string => (typeof value === "string" ? value : "");

export class StartFailState {
  failed: StartFailure | null = null;
  /** The user went to pick another interface. */
  dismissed = false;
  private waitingSince: number | null = null;

  constructor(private readonly clock: Pick<Clock, "now">) {}

  show(failure: StartFailure): void {
    this.failed = failure;
    this.dismissed = false;
  }

  clear(): void {
    this.failed = null;
    this.dismissed = false;
  }

  dismiss(): void {
    this.dismissed = true;
  }

  /** Runs on every state read; answers what to draw. */
  watch(state: EngineState | null): WatchView {
    const error = textOf(state?.audio_error);
    const device = state?.device !== null && state?.device !== undefined && state.device !== "";
    if (this.failed !== null && error === "" && (this.dismissed || (this.failed.switchable && device))) this.clear();
    // A different error after the user went to pick another interface is news.
    if (this.failed !== null && this.dismissed && error !== "" && error !== this.failed.reason) this.clear();
    let hint = false;
    if (this.failed !== null) {
      // Stays failed until one of the above clears it.
    } else if (state === null || state.phase !== "running" || device) {
      this.waitingSince = null;
    } else if (error !== "") {
      this.show({reason: error, log: textOf(state.log_file), switchable: true});
    } else {
      const now = this.clock.now();
      this.waitingSince ??= now;
      if (now - this.waitingSince >= FAIL_AFTER_MS) this.show({reason: AUDIO_NEVER_OPENED, log: textOf(state.log_file), switchable: false});
      else hint = now - this.waitingSince >= HINT_AFTER_MS;
    }
    return {box: this.failed !== null && !this.dismissed ? this.failed : null, hint};
  }
}
