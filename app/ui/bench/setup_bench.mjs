// The audio set-up dialog's frame in Debian's chromium with the fake host:
// a 20-input interface, the dialog on its first page (8 meters from the
// engine's input_levels, new levels every frame), the canvas read back after
// each frame; and the dialog's layout alone (its draw into the panel's draw
// api, nothing painted). Milliseconds per frame, p50 and p99; target 2 at p99.
//   node app/ui/bench/setup_bench.mjs [build/app/ui]
import {fakeHostScript, launchChromium, servePage} from "./gallery.mjs";

const served = await servePage("tests/browser/audio_setup/entry.ts");
const fake = fakeHostScript();
const FRAMES = 3000;

const browser = await launchChromium();
const page = await browser.newPage({viewport: {width: 800, height: 600}});
await page.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = {};\n${fake}`});
await page.addInitScript({
  content: `(() => { const {fake} = window.__TOVALUNE_FAKE__; fake.preset.signedIn("阿凱"); fake.devices.use("UMC1820", fake.devices.lists.jack); })();`,
});
await page.goto(`${served.origin}/app/index.html`);
await page.waitForFunction(() => window.__setup !== undefined);
await page.evaluate(() => window.__setup.ready);
await page.evaluate(() => window.__setup.open("setup"));
// The device list and the texts' bitmaps come in the first frames.
await page.waitForTimeout(1000);
await page.evaluate(() => window.__setup.bench(200));
const times = await page.evaluate((n) => window.__setup.bench(n), FRAMES);
const layout = await page.evaluate((n) => window.__setup.layoutBench(n), FRAMES);
await browser.close();
served.close();
const at = (list, q) => list[Math.min(list.length - 1, Math.floor(q * list.length))];
console.log(`audio set-up dialog, 20 inputs, 8 meters (${times.length} frames):`);
console.log(`  frame:       p50 ${at(times, 0.5).toFixed(3)} ms, p99 ${at(times, 0.99).toFixed(3)} ms, worst ${times.at(-1).toFixed(3)} ms (target 2 at p99)`);
console.log(`  layout only: p50 ${at(layout, 0.5).toFixed(3)} ms, p99 ${at(layout, 0.99).toFixed(3)} ms`);
