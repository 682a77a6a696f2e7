// The room sidebar's cost per animation frame in Debian's chromium with the
// fake host, in a room of 10 other members: the sidebar's refresh (the band
// handed to the strip inside it) and the header line's. First 5 s with a
// state event every 150 ms (the time left and a member's name change, merged
// by the bridge and read by the store's 300 ms loop), then 5 s without any:
// milliseconds per frame, p50 and p99 (target 2 at p99), and how many frames
// wrote to the page (without events only the clock's second ticks may).
//   node app/ui/bench/sidebar_bench.mjs [build/app/ui]
import {fakeHostScript, launchChromium, servePage} from "./gallery.mjs";

const served = await servePage("tests/browser/sidebar/entry.ts");
const MEMBERS = 10;
const browser = await launchChromium();
const page = await browser.newPage({viewport: {width: 1280, height: 800}});
await page.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = {};\n${fakeHostScript()}`});
await page.goto(`${served.origin}/app/index.html`);
await page.locator("#boot-screen").waitFor({state: "hidden"});
await page.evaluate((n) => {
  const others = Array.from({length: n}, (_, i) => ({id: i + 2, name: `member${i + 2}`}));
  window.__sidebar.enter(others);
}, MEMBERS);
await page.waitForFunction(() => JSON.parse(window.__sidebar.look()).shown);
await page.waitForTimeout(1000);
const busy = await page.evaluate(() => window.__sidebarBench.run(5000, 150));
const idle = await page.evaluate(() => window.__sidebarBench.run(5000, 0));
await browser.close();
served.close();
const at = (times, q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
const report = (name, frames) => {
  const ms = frames.map((f) => f.ms).sort((a, b) => a - b);
  const wrote = frames.filter((f) => f.writes > 0).length;
  console.log(`${name.padEnd(34)} ${String(frames.length).padStart(4)} frames, ${String(wrote).padStart(3)} wrote to the page; p50 ${at(ms, 0.5).toFixed(3)} ms, p90 ${at(ms, 0.9).toFixed(3)} ms, p99 ${at(ms, 0.99).toFixed(3)} ms (target 2)`);
};
console.log(`room sidebar and header, ${MEMBERS} other members:`);
report("a state event every 150 ms", busy);
report("  frames that wrote", busy.filter((f) => f.writes > 0));
report("no state events", idle);
