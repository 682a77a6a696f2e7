// The paper dolls in Debian's chromium, through the asset gallery: one
// art-mode cache miss (composing, shading and rasterising a figure never seen,
// onto a canvas), and ten cached figures drawn (within the full-room frame's
// 4 ms p99), in three fresh browsers; then the doll art's and app.min.js's
// sizes, raw and with Brotli.
//   node app/ui/bench/dolls_bench.mjs [build/app/ui]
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
const pct = (s, p) => s.slice().sort((a, b) => a - b)[Math.min(s.length - 1, Math.floor((s.length * p) / 100))].toFixed(3);
for (let run = 0; run < 3; run++) {
  const browser = await chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
  const page = await browser.newPage({viewport: {width: 1280, height: 800}});
  await page.goto(`http://127.0.0.1:${server.address().port}/app/gallery.html?bench`);
  await page.waitForFunction(() => window.__gallery?.state.drawn > 0);
  const r = await page.evaluate(() => window.__gallery.dolls.benchDolls(400));
  console.log(
    `run ${run + 1}: one art-mode cache miss p50 ${pct(r.miss, 50)} ms, p99 ${pct(r.miss, 99)} ms; ` +
      `ten cached figures p50 ${pct(r.cached, 50)} ms, p99 ${pct(r.cached, 99)} ms (target 4 ms)`,
  );
  await browser.close();
}
server.close();
const size = (name) => {
  const raw = readFileSync(join(build, name));
  const brotli = brotliCompressSync(raw, {params: {[constants.BROTLI_PARAM_QUALITY]: 11}});
  return `${name} ${raw.length} bytes (${brotli.length} with Brotli)`;
};
console.log(`${size("doll_art.js")}; ${size("app.min.js")}`);
