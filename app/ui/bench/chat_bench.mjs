// The room chat's cost per animation frame in Debian's chromium with the fake
// host: ten other members each with a bubble over the head (a line from each
// every 3 s, 50 lines in the sidebar's list). Milliseconds per frame, p50 and
// p99: the whole frame, the bubbles' share (target 4 at p99 for the frame)
// and the sidebar chat's redraw (tabs and list; 2 ms at p99 with a merge).
//   node app/ui/bench/chat_bench.mjs [build/app/ui]
import {fakeHostScript, launchChromium, servePage} from "./gallery.mjs";

const served = await servePage("bench/chat_entry.ts");
const fake = fakeHostScript();

const MEMBERS = 10;
const browser = await launchChromium();
const page = await browser.newPage({viewport: {width: 1280, height: 800}});
await page.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = {};\n${fake}`});
await page.goto(`${served.origin}/app/index.html`);
await page.locator("#boot-screen").waitFor({state: "hidden"});
await page.evaluate((n) => window.__chatBench.enter(n), MEMBERS);
await page.locator(".sb-chat-input").waitFor({state: "visible"});
// Past the room's first 3 s, in which lines make no bubble.
await page.waitForTimeout(3500);
const {frames, bubbles, list, shown} = await page.evaluate((n) => window.__chatBench.bench(n, 8000), MEMBERS);
await browser.close();
served.close();
const at = (times, q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`room chat, ${MEMBERS} members speaking (${frames.length} frames, ${shown} bubbles at the end):`);
console.log(`  whole frame:   p50 ${at(frames, 0.5).toFixed(3)} ms, p99 ${at(frames, 0.99).toFixed(3)} ms (target 4)`);
console.log(`  bubbles:       p50 ${at(bubbles, 0.5).toFixed(3)} ms, p99 ${at(bubbles, 0.99).toFixed(3)} ms`);
console.log(`  sidebar chat:  p50 ${at(list, 0.5).toFixed(3)} ms, p99 ${at(list, 0.99).toFixed(3)} ms (target 2)`);
