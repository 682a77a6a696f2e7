// A room's world frame in Debian's chromium, through the asset gallery: the
// 160 ground tiles of one theme, every glow item lit and pulsing and the snow,
// at scale 3 (a 1100 × 820 window), each frame read back so its drawing is
// done, against the world frame's 4 ms; and the first painting of each
// generated theme's wall and floor. Three fresh browsers, an image theme's
// flowing wall and a painted one.
//   node app/ui/bench/rooms_bench.mjs [build/app/ui]
import {readFileSync} from "node:fs";
import {createServer} from "node:http";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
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
  const browser = await chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
  const page = await browser.newPage({viewport: {width: 1100, height: 820}, reducedMotion: "no-preference"});
  await page.goto(`http://127.0.0.1:${server.address().port}/app/gallery.html?bench`);
  await page.waitForFunction(() => window.__gallery?.state.drawn > 0);
  const line = [];
  for (const theme of ["amber-studio", "retro-wood"]) {
    const r = await page.evaluate((t) => window.__gallery.rooms.bench(600, t), theme);
    line.push(`${theme} frame p50 ${pct(r.frame, 50)} ms, p99 ${pct(r.frame, 99)} ms`);
    if (theme === "retro-wood") {
      const t = r.textures;
      line.push(`first-use wall + floor per theme ${Math.min(...t).toFixed(1)}–${Math.max(...t).toFixed(1)} ms (all eight ${t.reduce((a, b) => a + b, 0).toFixed(1)} ms)`);
    }
  }
  console.log(`run ${run + 1}: ${line.join("; ")} (target 4 ms a frame)`);
  await browser.close();
}
server.close();
const size = readFileSync(join(build, "decor_data.js")).length;
console.log(`decor_data.js ${size} bytes`);
