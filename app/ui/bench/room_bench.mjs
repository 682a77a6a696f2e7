// The room's cost per animation frame in Debian's chromium with the fake
// host: ten other members walking about (a "moves" event every 150 ms), each
// frame's whole run, which is the roster sync and the world frame with the
// page's other (small) frame steps. Milliseconds per frame, p50 and p99;
// target 4 at p99.
//   node app/ui/bench/room_bench.mjs [build/app/ui]
import {readFileSync} from "node:fs";
import {createServer} from "node:http";
import {join} from "node:path";
import {buildSync} from "esbuild";
import {build, launchChromium, ui} from "./gallery.mjs";

const aliases = {
  "@tovalune/decor-data": join(build, "decor_data.js"),
  "@tovalune/doll-art": join(build, "doll_art.js"),
  "@tovalune/role-icons": join(build, "role_icons.js"),
  "@tovalune/instrument-art": join(build, "instrument_art.js"),
};
const script = buildSync({entryPoints: [join(ui, "tests/browser/room/entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", minify: true, alias: aliases, logLevel: "silent"});
const fake = buildSync({entryPoints: [join(ui, "tests/fake-host/browser_entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", logLevel: "silent"}).outputFiles[0].text;
const files = new Map([
  ["/app/index.html", readFileSync(join(build, "index.html"))],
  ["/app/app.min.js", Buffer.from(script.outputFiles[0].contents)],
  ["/app/fonts/Cubic_11.woff2", readFileSync(join(build, "fonts/Cubic_11.woff2"))],
]);
const TYPES = {html: "text/html; charset=utf-8", js: "text/javascript", woff2: "font/woff2"};
const server = createServer((req, res) => {
  const path = (req.url ?? "").split("?")[0];
  const body = files.get(path);
  if (!body) return res.writeHead(404).end();
  res.writeHead(200, {"content-type": TYPES[path.slice(path.lastIndexOf(".") + 1)] ?? "application/octet-stream", "cache-control": "no-store"}).end(body);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));

const MEMBERS = 10;
const browser = await launchChromium();
const page = await browser.newPage({viewport: {width: 1280, height: 800}});
await page.addInitScript({content: `window.__TOVALUNE_FAKE_OPTIONS__ = {};\n${fake}`});
await page.goto(`http://127.0.0.1:${server.address().port}/app/index.html`);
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
server.close();
const at = (times, q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`room, ${MEMBERS} members moving (${frames.length} frames):`);
console.log(`  roster sync + world frame: p50 ${at(frames, 0.5).toFixed(3)} ms, p99 ${at(frames, 0.99).toFixed(3)} ms (target 4)`);
console.log(`  roster sync alone:         p50 ${at(roster, 0.5).toFixed(3)} ms, p99 ${at(roster, 0.99).toFixed(3)} ms`);
