// The band tools' frames in Debian's chromium with the fake host, in a room
// entered as the join flow does with the metronome running: the tabs and the
// metronome bar refreshed after a state merge whose metronome changed (target
// 2 ms at p99), the store's listeners of that merge alone, and the metronome
// panel drawn on the world canvas and read back (target 4 ms at p99), and its
// layout alone.
//   node app/ui/bench/tools_bench.mjs [build/app/ui]
import {fakeHostScript, launchChromium, servePage} from "./gallery.mjs";

const served = await servePage("tests/browser/tools/entry.ts");
const fake = fakeHostScript();
const FRAMES = 3000;

const browser = await launchChromium();
const page = await browser.newPage({viewport: {width: 1280, height: 800}});
await page.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = {};\n${fake}`});
await page.goto(`${served.origin}/app/index.html`);
await page.locator("#boot-screen").waitFor({state: "hidden"});
await page.evaluate(() => window.__tools.enter([{id: 2, name: "阿凱"}, {id: 3, name: "小芸"}]));
await page.waitForFunction(() => window.__tools.scene() === "room");
await page.click("#sb-tab-metro");
await page.click(".metro-bar [data-metro='start']");
await page.waitForFunction(() => document.querySelector(".mb-status")?.textContent === "你 · 播放中");
await page.evaluate(() => window.__tools.bench(200));
const {tools, listeners} = await page.evaluate((n) => window.__tools.bench(n), FRAMES);
await page.click("[data-metro='settings']");
await page.waitForFunction(() => window.__tools.panel() === "metronome");
await page.waitForTimeout(500);
await page.evaluate(() => window.__tools.panelBench(200));
const panel = await page.evaluate((n) => window.__tools.panelBench(n), FRAMES);
const layout = await page.evaluate((n) => window.__tools.panelLayoutBench(n), FRAMES);
await browser.close();
served.close();
const at = (list, q) => list[Math.min(list.length - 1, Math.floor(q * list.length))];
const line = (name, list, target) =>
  console.log(`  ${name.padEnd(22)} p50 ${at(list, 0.5).toFixed(3)} ms, p99 ${at(list, 0.99).toFixed(3)} ms, worst ${list.at(-1).toFixed(3)} ms${target}`);
console.log(`band tools, metronome running (${FRAMES} frames):`);
line("tabs and bar:", tools, " (target 2 at p99)");
line("store listeners:", listeners, "");
line("metronome panel:", panel, " (target 4 at p99)");
line("panel layout only:", layout, "");
