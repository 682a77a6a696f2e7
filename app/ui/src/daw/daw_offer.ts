import type {EngineState} from "../bridge/bridge";
import {switchingNow} from "../core/state";

// The DAW plug-in's offer and installer in words and rules. Pure: the area
// draws the banner and calls the shell.

/** The input device the engine names the plug-in's link by. */
export const DAW_DEVICE = "DAW(Tova Lune 外掛)";

export const DAW_TEXTS = {
  offer: "偵測到 DAW 外掛,要改用它嗎?",
  accept: "改用",
  decline: "不用",
  installing: "安裝 DAW 外掛中…",
  installed:
    "DAW 外掛裝好了。重開 DAW,在 master 軌插上「Tova Lune」。外掛有 CLAP 與 VST3 兩種,Ardour、Qtractor 已測過,其他支援這兩種格式的 DAW 應該也能用。",
  installFailed: "DAW 外掛沒裝好:",
} as const;

/**
 * Whether the offer shows, kept across states: the engine offers it, the
 * player has not turned it down, and no switch runs. A turned-down offer
 * comes back only once the engine has withdrawn it and offers it again.
 */
export class DawOffer {
  private dismissed = false;
  private offered = false;

  /** Follows one state; returns whether the banner shows now. */
  update(state: EngineState | null): boolean {
    this.offered = state?.daw_offer === true;
    if (!this.offered) this.dismissed = false;
    return this.offered && !this.dismissed && !switchingNow(state);
  }

  dismiss(): void {
    this.dismissed = true;
  }
}
