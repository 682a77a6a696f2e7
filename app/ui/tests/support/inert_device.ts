import type {Clock} from "../../src/core/clock";
import type {DeviceDeps} from "../../src/panels/device";

/**
 * A device module's world for tests without the page: nothing to stop, light
 * or dismiss, texts drawn nowhere and 6 dots a character wide (at their scale).
 */
export function inertDeviceDeps(clock: Clock, over: Partial<DeviceDeps> = {}): DeviceDeps {
  return {
    clock,
    stopWalking: () => undefined,
    decorOff: () => undefined,
    decorOnInSpace: () => undefined,
    refreshHall: () => undefined,
    setCursor: () => undefined,
    noticeShown: () => false,
    dismissNotice: () => undefined,
    text: () => undefined,
    textWidth: (text, scale) => [...text].length * 6 * scale,
    shorten: (text) => text,
    icon: () => undefined,
    ...over,
  };
}
