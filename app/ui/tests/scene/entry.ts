// The scene tests' page script: the product's start, and a read-only look at
// the page's state for the tests that drive the real shell. Never shipped.
import {start} from "../../src/start";

const deps = start(window);

function inspect(): string {
  const bridge = deps?.bridge;
  if (!bridge || !bridge.native) return JSON.stringify({bridge: bridge ? "prototype" : "blocked", mode: null, full: false, pending: 0});
  const {mode, full, pending} = bridge.inspect();
  return JSON.stringify({bridge: "native", mode, full, pending});
}

Object.defineProperty(window, "__tvInspect", {value: inspect, writable: false, configurable: false});
