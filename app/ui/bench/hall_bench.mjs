// The hall's cost per state event in Debian's chromium with the fake host:
// the bridge's merge of a "state" event carrying the lobby's 25 rooms, the
// state loop's read of it and the hall's frame after it, once with one card
// changed each time (its cell drawn again, the rest kept) and once with
// nothing changed (no element touched); then the first again with the style
// and layout it causes forced after each. Milliseconds per event, p50 and p99
// over batches of 10 (chromium's clock is coarse); target 2.
//   node app/ui/bench/hall_bench.mjs [build/app/ui]
import {fakeHostScript, launchChromium, servePage} from "./gallery.mjs";

const served = await servePage("tests/browser/hall/entry.ts");
const fake = fakeHostScript();

const browser = await launchChromium();
const page = await browser.newPage({viewport: {width: 1280, height: 800}});
await page.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = {links: {discord: "https://tovalune.example/go/discord"}};\n${fake}`});
await page.goto(`${served.origin}/app/index.html`);
await page.waitForFunction(() => window.__hall !== undefined);
const result = await page.evaluate(async () => {
  await window.__hall.ready;
  await window.__hall.lobby(25);
  return {
    changed: await window.__hall.bench(200, true),
    same: await window.__hall.bench(200, false),
    layout: await window.__hall.bench(200, true, true),
    cards: document.querySelectorAll(".hall-card").length,
  };
});
await browser.close();
served.close();
console.log(`hall, 25 rooms (${result.cards} cards drawn), state merge + read + frame:`);
console.log(`  one card changed: p50 ${result.changed.p50.toFixed(3)} ms, p99 ${result.changed.p99.toFixed(3)} ms (target 2)`);
console.log(`  nothing changed:  p50 ${result.same.p50.toFixed(3)} ms, p99 ${result.same.p99.toFixed(3)} ms (target 2)`);
console.log(`  one card changed, with the style and layout it causes: p50 ${result.layout.p50.toFixed(3)} ms, p99 ${result.layout.p99.toFixed(3)} ms`);
