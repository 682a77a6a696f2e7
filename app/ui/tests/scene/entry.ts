// The scene tests' page script: the product's start, and a read-only look at
// the page's state for the tests that drive the real shell. Never shipped.
import {start} from "../../src/start";

const deps = start(window);

function inspect(): string {
  const bridge = deps?.bridge;
  if (!bridge || !bridge.native) return JSON.stringify({bridge: bridge ? "prototype" : "blocked", mode: null, full: false, pending: 0});
  const {mode, full, pending} = bridge.inspect();
  // The world's scene ("lobby" behind the hall), null before start-up switched to one.
  const scene = deps!.area("scenes").world.mode || null;
  return JSON.stringify({bridge: "native", mode, full, pending, scene});
}

// The page reads the engine's state once, as start-up's handshake will: an
// engine event that came before the page listened is gone, and an idle
// engine sends "state" again only when it changes. Answers the look after it.
async function readState(): Promise<string> {
  const bridge = deps?.bridge;
  if (bridge?.native) await bridge.api("/api/state");
  return inspect();
}

// The shell's app_info as the page reads it (through the page's own cache),
// and the outside links the page would offer.
async function appInfo(): Promise<string> {
  const bridge = deps?.bridge;
  if (!deps || !bridge || !bridge.native) return JSON.stringify(null);
  return JSON.stringify({info: await deps.appInfo.info(), links: await deps.appInfo.links()});
}

Object.defineProperty(window, "__tvInspect", {value: inspect, writable: false, configurable: false});
Object.defineProperty(window, "__tvReadState", {value: readState, writable: false, configurable: false});
Object.defineProperty(window, "__tvAppInfo", {value: appInfo, writable: false, configurable: false});
