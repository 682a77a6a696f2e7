// The state sprites and the decor pictures in Debian's chromium, through the
// asset gallery: a repaint of the mixer with 10 channels and of the backing-
// track machine (each within the 2 ms of a state merge and redraw), and the
// decoding of every furniture picture plus the painting of the start-up and
// catalogue sprites (within boot-to-hall's 1.5 s), in three fresh browsers; then
// the decor data's and app.min.js's sizes, raw and with Brotli.
//   node app/ui/bench/sprites_bench.mjs [build/app/ui]
import {readFileSync} from "node:fs";
import {createServer} from "node:http";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {brotliCompressSync, constants} from "node:zlib";
import {chromium} from "playwright-core";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const build = process.argv[2] ?? join(ui, "../../build/app/ui");
const files = new Map([
  ["/app/gallery.html", readFileSync(join(build, "gallery.html"))],
  ["/app/gallery.min.js", readFileSync(join(build, "gallery.min.js"))],
  ["/app/fonts/Cubic_11.woff2", readFileSync(join(build, "fonts/Cubic_11.woff2"))],
]);
const types = {html: "text/html; charset=utf-8", js: "text/javascript", woff2: "font/woff2"};
const server = createServer((req, res) => {
  const path = (req.url ?? "").split("?")[0];
  const body = files.get(path);
  if (!body) return res.writeHead(404).end();
  res.writeHead(200, {"content-type": types[path.slice(path.lastIndexOf(".") + 1)]}).end(body);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const args = ["--disable-background-networking", "--no-first-run"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const pct = (s, p) => s[Math.min(s.length - 1, Math.floor((s.length * p) / 100))].toFixed(3);
for (let run = 0; run < 3; run++) {
  // A browser of its own each run, so no picture comes from the last run's image cache.
  const browser = await chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
  const page = await browser.newPage({viewport: {width: 1280, height: 800}});
  await page.goto(`http://127.0.0.1:${server.address().port}/app/gallery.html?bench`);
  await page.waitForFunction(() => window.__gallery?.state.drawn > 0);
  const decode = await page.evaluate(() => window.__gallery.objects.benchDecode());
  const r = await page.evaluate(() => window.__gallery.objects.benchRepaints(2000));
  console.log(
    `run ${run + 1}: paintMixer (10 rows) p50 ${pct(r.mixer, 50)} ms, p99 ${pct(r.mixer, 99)} ms; ` +
      `paintBacking p50 ${pct(r.backing, 50)} ms, p99 ${pct(r.backing, 99)} ms (target 2 ms); ` +
      `decoding ${decode.pictures} furniture pictures ${decode.decode.toFixed(1)} ms, painting the start-up and catalogue sprites ${decode.paint.toFixed(1)} ms (target 1500 ms)`,
  );
  await browser.close();
}
server.close();
const size = (name) => {
  const raw = readFileSync(join(build, name));
  const brotli = brotliCompressSync(raw, {params: {[constants.BROTLI_PARAM_QUALITY]: 11}});
  return `${name} ${raw.length} bytes (${brotli.length} with Brotli)`;
};
console.log(`${size("decor_data.js")}; ${size("app.min.js")}`);
