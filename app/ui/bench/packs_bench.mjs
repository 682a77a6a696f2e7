// The character packs in Debian's chromium, through the asset gallery: ten
// pack actors drawn per frame, shadow included, flushed by reading one dot
// back (within the full-room frame's 4 ms p99), one packFigure cache miss
// (drawing, reading back and measuring a frame, then the figure canvas), and
// the loading and decoding of the largest sheet (shadow, 1536 × 1024), in
// three fresh browsers; then the sheets' sizes.
//   node app/ui/bench/packs_bench.mjs [build/app/ui]
import {readFileSync} from "node:fs";
import {createServer} from "node:http";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {chromium} from "playwright-core";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const build = process.argv[2] ?? join(ui, "../../build/app/ui");
const packs = ["shadow", "tophat-guitarist", "blues-guitarist", "beanie-bassist"];
const files = new Map([
  ["/app/gallery.html", readFileSync(join(build, "gallery.html"))],
  ["/app/gallery.min.js", readFileSync(join(build, "gallery.min.js"))],
  ["/app/fonts/Cubic_11.woff2", readFileSync(join(build, "fonts/Cubic_11.woff2"))],
  ["/app/assets/characters/manifest.schema.json", readFileSync(join(ui, "assets/characters/manifest.schema.json"))],
]);
for (const id of packs) {
  files.set(`/app/assets/characters/${id}/manifest.json`, readFileSync(join(ui, "assets/characters", id, "manifest.json")));
  files.set(`/app/assets/characters/${id}/sprites.png`, readFileSync(join(build, "assets/characters", id, "sprites.png")));
}
const types = {html: "text/html; charset=utf-8", js: "text/javascript", woff2: "font/woff2", json: "application/json", png: "image/png"};
const server = createServer((req, res) => {
  const path = (req.url ?? "").split("?")[0];
  const body = files.get(path);
  if (!body) return res.writeHead(404).end();
  res.writeHead(200, {"content-type": types[path.slice(path.lastIndexOf(".") + 1)], "cache-control": "no-store"}).end(body);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const args = ["--disable-background-networking", "--no-first-run"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const pct = (s, p) => s.slice().sort((a, b) => a - b)[Math.min(s.length - 1, Math.floor((s.length * p) / 100))].toFixed(3);
for (let run = 0; run < 3; run++) {
  const browser = await chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
  const page = await browser.newPage({viewport: {width: 1280, height: 800}});
  await page.goto(`http://127.0.0.1:${server.address().port}/app/gallery.html?bench`);
  await page.waitForFunction(() => window.__gallery?.state.drawn > 0);
  const r = await page.evaluate(() => window.__gallery.packs.benchPacks(400));
  console.log(
    `run ${run + 1}: ten pack actors p50 ${pct(r.frame, 50)} ms, p99 ${pct(r.frame, 99)} ms (target 4 ms); ` +
      `one packFigure miss p50 ${pct(r.miss, 50)} ms, p99 ${pct(r.miss, 99)} ms; shadow sheet decode p50 ${pct(r.decode, 50)} ms, max ${pct(r.decode, 100)} ms`,
  );
  await browser.close();
}
server.close();
console.log(packs.map((id) => `${id} ${readFileSync(join(build, "assets/characters", id, "sprites.png")).length} bytes`).join("; "));
