// The room's cost per animation frame in Debian's chromium with the fake
// host: ten other members walking about (a "moves" event every 150 ms), each
// frame's whole run, which is the roster sync and the world frame with the
// page's other (small) frame steps. Milliseconds per frame, p50 and p99;
// target 4 at p99.
//   node app/ui/bench/room_bench.mjs [build/app/ui]
import {fakeHostScript, launchChromium, servePage} from "./gallery.mjs";

const served = await servePage("tests/browser/room/entry.ts");
const fake = fakeHostScript();

const MEMBERS = 10;
const browser = await launchChromium();
const page = await browser.newPage({viewport: {width: 1280, height: 800}});
await page.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = {};\n${fake}`});
await page.goto(`${served.origin}/app/index.html`);
await page.locator("#boot-screen").waitFor({state: "hidden"});
await page.evaluate((n) => {
  const others = Array.from({length: n}, (_, i) => ({id: i + 2, name: `member${i + 2}`, at: {x: 2 + i, y: 6, d: "down"}}));
  window.__room.enter(others);
}, MEMBERS);
await page.waitForFunction((n) => JSON.parse(window.__room.look()).others.length === n, MEMBERS);
// The figures are drawn once before the timing starts (their first drawing builds them).
await page.waitForTimeout(1500);
const {frames, roster} = await page.evaluate((n) => window.__room.bench(n, 6000), MEMBERS);
await browser.close();
served.close();
const at = (times, q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`room, ${MEMBERS} members moving (${frames.length} frames):`);
console.log(`  roster sync + world frame: p50 ${at(frames, 0.5).toFixed(3)} ms, p99 ${at(frames, 0.99).toFixed(3)} ms (target 4)`);
console.log(`  roster sync alone:         p50 ${at(roster, 0.5).toFixed(3)} ms, p99 ${at(roster, 0.99).toFixed(3)} ms`);
