// Boot to hall in chromium with the fake host, signed in: from the page
// script's arrival (its response end) to the boot watchdog's done(), the
// moment the shell hears tv_booted. Ten fresh pages; p50 and the worst, and
// app.min.js's sizes.
import {readFileSync} from "node:fs";
import {createServer} from "node:http";
import {join} from "node:path";
import {buildSync} from "esbuild";
import {build, launchChromium, pct, size, ui} from "./gallery.mjs";

const files = new Map([
  ["/app/index.html", readFileSync(join(build, "index.html"))],
  ["/app/app.min.js", readFileSync(join(build, "app.min.js"))],
  ["/app/fonts/Cubic_11.woff2", readFileSync(join(build, "fonts/Cubic_11.woff2"))],
]);
const TYPES = {html: "text/html; charset=utf-8", js: "text/javascript", woff2: "font/woff2"};
const server = createServer((req, res) => {
  const path = (req.url ?? "").split("?")[0];
  const body = files.get(path);
  if (!body) return res.writeHead(404).end();
  res.writeHead(200, {"content-type": TYPES[path.slice(path.lastIndexOf(".") + 1)], "cache-control": "no-store"}).end(body);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

const fake = buildSync({entryPoints: [join(ui, "tests/fake-host/browser_entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", logLevel: "silent"}).outputFiles[0].text;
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
server.close();
console.log(`boot to hall: p50 ${pct(samples, 50)} ms, worst ${Math.max(...samples).toFixed(3)} ms (10 pages)`);
console.log(size("app.min.js"));
