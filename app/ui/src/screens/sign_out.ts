import type {Bridge} from "../bridge/bridge";
import {BridgeError} from "../bridge/errors";
import {CANNOT_REACH} from "../core/state";
import type {Banner} from "../core/state";

// The one sign-out, for the ban screen, the hall and the audio set-up.

export interface SignOutDeps {
  bridge: Bridge;
  banner: Banner;
  /** Closes every dialog and panel over the page. */
  closeDialogs: () => void;
  notice: (text: string) => void;
}

export async function signOut(deps: SignOutDeps): Promise<void> {
  deps.closeDialogs();
  deps.banner.show("登出中…");
  deps.bridge.report("sign_out", {});
  try {
    if (!deps.bridge.native) throw new BridgeError(CANNOT_REACH);
    await deps.bridge.api("/api/logout", {});
  } catch (e) {
    deps.notice(e instanceof Error ? e.message : String(e));
  } finally {
    deps.banner.hide();
  }
}
