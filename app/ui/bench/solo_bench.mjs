// The world frame with the solo queue in Debian's chromium with the fake host:
// a full room of five players walking about (a "moves" event every 150 ms),
// one soloing in the spotlight and two queued with their labels, then the
// same room with no queue. Milliseconds per animation frame, p50 and p99
// (target 4 at p99), and the solo hooks' own share (pool, beam, labels).
//   node app/ui/bench/solo_bench.mjs [build/app/ui]
import {fakeHostScript, launchChromium, servePage} from "./gallery.mjs";

const served = await servePage("tests/browser/solo/entry.ts");
const fake = fakeHostScript();
const OTHERS = [
  {id: 1, name: "鼓手", x: 9, y: 8},
  {id: 3, name: "貝斯手", x: 12, y: 6},
  {id: 4, name: "鍵盤", x: 6, y: 8},
  {id: 5, name: "吉他手", x: 4, y: 7},
];

const browser = await launchChromium();
const page = await browser.newPage({viewport: {width: 1280, height: 800}});
await page.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = {};\n${fake}`});
await page.goto(`${served.origin}/app/index.html`);
await page.locator("#boot-screen").waitFor({state: "hidden"});
await page.evaluate((others) => window.__solo.enter(others, {v: 1, current: 1, queue: [3, 2]}), OTHERS);
await page.waitForFunction(() => window.__solo.feet(1) !== null && window.__solo.feet(5) !== null);
// The figures and the labels' text are drawn once before the timing starts.
await page.waitForTimeout(1500);
const at = (times, q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
const report = (name, {frames, solo, hooks}) => {
  console.log(`${name} (${frames.length} frames):`);
  console.log(`  whole frame:     p50 ${at(frames, 0.5).toFixed(3)} ms, p99 ${at(frames, 0.99).toFixed(3)} ms (target 4)`);
  console.log(`  solo hooks only: p50 ${at(solo, 0.5).toFixed(3)} ms, p99 ${at(solo, 0.99).toFixed(3)} ms`);
  console.log(`  per hook, mean ms a frame: ${Object.entries(hooks).map(([k, v]) => `${k} ${(v / frames.length).toFixed(3)}`).join(", ")}`);
};
report("five players, a soloist and two queued", await page.evaluate(() => window.__solo.bench(6000)));
await page.evaluate(() => window.__solo.setQueue({v: 2, current: null, queue: []}));
report("the same room, nobody queued", await page.evaluate(() => window.__solo.bench(6000)));
await browser.close();
served.close();
