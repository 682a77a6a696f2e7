// The scene tests' page script: the product's start, and a read-only look at
// the page's state for the tests that drive the real shell. Never shipped.
import {start} from "../../src/start";

// What the sign-in screen showed, watched from before the page starts: "google"
// when the button to sign in was on screen, "waiting" while the engine read the
// stored sign-in, each once, in order.
const signInShown: string[] = [];
new MutationObserver(() => {
  const screen = document.getElementById("signin");
  if (!screen?.classList.contains("show")) return;
  const google = screen.querySelector(".signin-google") as HTMLElement | null;
  const view = google && !google.hidden ? "google" : "waiting";
  if (!signInShown.includes(view)) signInShown.push(view);
}).observe(document, {subtree: true, childList: true, attributes: true, attributeFilter: ["class", "hidden"]});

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

// The login poll's last status (mode, signed_in, waiting_storage, error) once
// it read one, and what the sign-in screen showed so far.
function signIn(): string {
  const poll = deps?.area("boot").poll;
  return JSON.stringify({checked: poll?.checked === true, status: poll?.state ?? null, shown: signInShown});
}

// The engine's state as the page's bridge holds it, only the parts named
// (null for a part it lacks): what the engine itself says, beside what the
// page drew from it.
async function engineState(...parts: string[]): Promise<string> {
  const bridge = deps?.bridge;
  if (!bridge?.native) return JSON.stringify(null);
  const state = (await bridge.api("/api/state")) as Record<string, unknown>;
  return JSON.stringify(Object.fromEntries(parts.map((part) => [part, state[part] ?? null])));
}

// The world's scene and who stands where in it: the own figure and the others,
// by name and cell, as the frame draws them.
function world(): string {
  const w = deps?.area("scenes").world;
  if (!w) return JSON.stringify(null);
  const who = (c: {name: string; x: number; y: number; moving: boolean}) => ({name: c.name, x: c.x, y: c.y, moving: c.moving});
  return JSON.stringify({mode: w.mode || null, player: w.player ? who(w.player) : null, others: w.others.map(who)});
}

// Whether a cell of the world's scene is free to step on.
function free(x: number, y: number): boolean {
  return deps?.area("scenes").world.blocked(x, y) === null;
}

Object.defineProperty(window, "__tvFree", {value: free, writable: false, configurable: false});
Object.defineProperty(window, "__tvWorld", {value: world, writable: false, configurable: false});
Object.defineProperty(window, "__tvEngine", {value: engineState, writable: false, configurable: false});
Object.defineProperty(window, "__tvSignIn", {value: signIn, writable: false, configurable: false});
Object.defineProperty(window, "__tvInspect", {value: inspect, writable: false, configurable: false});
Object.defineProperty(window, "__tvReadState", {value: readState, writable: false, configurable: false});
Object.defineProperty(window, "__tvAppInfo", {value: appInfo, writable: false, configurable: false});
