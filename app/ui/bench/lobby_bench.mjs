// The lobby chat's cost per state event in Debian's chromium with the fake
// host: the bridge's merge of a "state" event carrying 25 rooms and the 50
// lines of the chat's segment (the newest line's text changing each time),
// the state loop's read of it and the hall's frame with the chat section
// open, which draws that one line again and keeps the other 49. Milliseconds
// per event, p50 and p99 over batches of 10; target 2.
//   node app/ui/bench/lobby_bench.mjs [build/app/ui]
import {fakeHostScript, launchChromium, servePage} from "./gallery.mjs";

const served = await servePage("tests/browser/hall/entry.ts");
const fake = fakeHostScript();

const browser = await launchChromium();
const page = await browser.newPage({viewport: {width: 1280, height: 800}});
await page.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = {};\n${fake}`});
await page.goto(`${served.origin}/app/index.html`);
await page.waitForFunction(() => window.__hall !== undefined);
const result = await page.evaluate(async () => {
  await window.__hall.ready;
  await window.__hall.lobby(25);
  await window.__hall.chat(50, 7);
  return window.__hall.benchChat(200);
});
await browser.close();
served.close();
console.log(`lobby chat, 25 rooms and 50 lines (${result.lines} lines drawn), state merge + read + hall frame:`);
console.log(`  newest line changed: p50 ${result.p50.toFixed(3)} ms, p99 ${result.p99.toFixed(3)} ms (target 2)`);
