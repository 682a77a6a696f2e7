import type {Clock} from "../core/clock";
import {withTimeout, type StepError} from "../core/state";
import {needsSignIn, type LoginStatus} from "./signin_model";

// Reads the engine's login status once a second for the page's life. The
// first answer also lets the boot screen go.

export const POLL_EVERY_MS = 1000;
export const LOGIN_LIMIT_MS = 15_000;
export const SIGNIN_STEP = "signin";
const LABEL = "問登入狀態";

export interface SignInPollDeps {
  clock: Clock;
  /** False without the shell (prototype mode): a failed read then simply counts as checked. */
  hasEngine: boolean;
  /** The engine said at start that it could not start; its reason must stay on screen. */
  startErrorKnown: () => boolean;
  readStatus: () => Promise<unknown>;
  report: (name: string, params: Record<string, unknown>) => void;
  notice: (text: string) => void;
  showScreen: (status: LoginStatus) => void;
  hideScreen: () => void;
  reportFailure: (step: string, message: string) => void;
  clearFailure: () => void;
  /** Every outcome: the boot screen may close, the hall may count as entered. */
  settled: () => void;
}

export class SignInPoll {
  checked = false;
  state: LoginStatus | null = null;
  timedOut = false;
  stopped = false;
  private noticed = "";
  private reported = "";

  constructor(private readonly deps: SignInPollDeps) {}

  async poll(): Promise<void> {
    const d = this.deps;
    try {
      const status = (await withTimeout(d.clock, d.readStatus(), LOGIN_LIMIT_MS, SIGNIN_STEP, LABEL)) as LoginStatus;
      if (this.timedOut) {
        this.timedOut = false;
        d.clearFailure();
      }
      this.state = status ?? {};
      const error = typeof this.state.error === "string" ? this.state.error : "";
      if (needsSignIn(this.state)) {
        d.showScreen(this.state);
        if (error !== "" && error !== this.reported) {
          this.reported = error;
          d.report("sign_in_fail", {});
        }
      } else {
        d.hideScreen();
        if (error !== "" && error !== this.noticed) {
          this.noticed = error;
          d.notice(error);
        }
      }
      if (error === "") this.noticed = "";
      this.checked = true;
    } catch (e) {
      const err = e as Partial<StepError>;
      if (!d.hasEngine) {
        this.checked = true;
      } else if (d.startErrorKnown()) {
        // After an engine start error nothing will ever answer: the engine's
        // reason stays on screen, not this time-out, and asking again only
        // piles up unanswered commands.
        this.checked = true;
        this.stopped = true;
      } else if (err.step === SIGNIN_STEP && !this.checked && !this.timedOut) {
        this.timedOut = true;
        d.reportFailure(SIGNIN_STEP, err.message ?? "");
      }
    }
    d.settled();
    if (!this.stopped) d.clock.setTimeout(() => void this.poll(), POLL_EVERY_MS);
  }
}
