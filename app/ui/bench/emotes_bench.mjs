// The emotes' cost per animation frame in Debian's chromium with the fake
// host: ten other members standing in a row and the own figure, all emoting
// at once and again as their emotes end, so every frame places and draws
// eleven bubbles that must keep clear of the names, the bodies and each
// other. Milliseconds of the world frame's emote step (placement and
// drawing) per frame, p50 and p99; target 4 at p99, the world frame's whole
// budget.
//   node app/ui/bench/emotes_bench.mjs [build/app/ui]
import {fakeHostScript, launchChromium, servePage} from "./gallery.mjs";

const served = await servePage("tests/browser/emotes/entry.ts");
const fake = fakeHostScript();

const MEMBERS = 10;
const browser = await launchChromium();
const page = await browser.newPage({viewport: {width: 1280, height: 800}, reducedMotion: "no-preference"});
await page.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = {};\n${fake}`});
await page.goto(`${served.origin}/app/index.html`);
await page.locator("#boot-screen").waitFor({state: "hidden"});
await page.evaluate((n) => {
  const others = Array.from({length: n}, (_, i) => ({id: i + 2, name: `member${i + 2}`, at: {x: 2 + i, y: 6, d: "down"}}));
  window.__emotes.enter(others);
}, MEMBERS);
await page.waitForFunction((n) => window.__emotes.ready(n), MEMBERS);
// The figures are drawn once before the timing starts (their first drawing builds them).
await page.waitForTimeout(1500);
const ids = Array.from({length: MEMBERS}, (_, i) => i + 2);
const steps = await page.evaluate((list) => window.__emotes.bench(list, 6000), ids);
await browser.close();
served.close();
const at = (times, q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`emotes, ${MEMBERS} members and the own figure emoting at once (${steps.length} frames):`);
console.log(`  emote step (placement + drawing): p50 ${at(steps, 0.5).toFixed(3)} ms, p99 ${at(steps, 0.99).toFixed(3)} ms (target 4)`);
console.log(`  the slowest five: ${steps.slice(-5).map((t) => t.toFixed(1)).join(", ")} ms`);
