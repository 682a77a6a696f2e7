// Boot to hall in chromium with the fake host, signed in: from the page
// script's arrival (its response end) to the boot watchdog's done(), the
// moment the shell hears tv_booted. Ten fresh pages; p50 and the worst, and
// app.min.js's sizes.
import {fakeHostScript, launchChromium, pct, servePage, size} from "./gallery.mjs";

const served = await servePage();
const fake = fakeHostScript();
const origin = served.origin;

const setup = `(() => { const {fake} = window.__TOVALUNE_FAKE__; fake.preset.signedIn();
  fake.shell.on("tv_booted", () => { window.__bootedAt = performance.now(); return null; }); })();`;

const browser = await launchChromium();
const samples = [];
for (let i = 0; i < 10; i++) {
  const context = await browser.newContext({viewport: {width: 1280, height: 800}});
  await context.addInitScript({content: fake});
  await context.addInitScript({content: setup});
  const page = await context.newPage();
  await page.goto(`${origin}/app/index.html`);
  await page.waitForFunction(() => window.__bootedAt !== undefined, null, {timeout: 10_000});
  samples.push(
    await page.evaluate(() => {
      const script = performance.getEntriesByType("resource").find((e) => e.name.endsWith("/app.min.js"));
      return window.__bootedAt - script.responseEnd;
    }),
  );
  await context.close();
}
await browser.close();
served.close();
console.log(`boot to hall: p50 ${pct(samples, 50)} ms, worst ${Math.max(...samples).toFixed(3)} ms (10 pages)`);
console.log(size("app.min.js"));
