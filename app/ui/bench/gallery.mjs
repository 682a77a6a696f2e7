// What the gallery's benchmarks share: the gallery, its font and the character
// packs served on 127.0.0.1 as the built page's folder holds them, Debian's
// chromium, a gallery page drawn and ready, percentiles and sizes.
import {readFileSync} from "node:fs";
import {createServer} from "node:http";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {brotliCompressSync, constants} from "node:zlib";
import {chromium} from "playwright-core";

export const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
/** The build's app/ui folder: the first argument, else build/ beside the sources. */
export const build = process.argv[2] ?? join(ui, "../../build/app/ui");
export const PACKS = ["shadow", "tophat-guitarist", "blues-guitarist", "beanie-bassist"];

const TYPES = {html: "text/html; charset=utf-8", js: "text/javascript", woff2: "font/woff2", json: "application/json", png: "image/png"};

/** Serves the gallery; answers "no-store" so each fresh browser decodes anew. */
export async function serveGallery() {
  const files = new Map([
    ["/app/gallery.html", readFileSync(join(build, "gallery.html"))],
    ["/app/gallery.min.js", readFileSync(join(build, "gallery.min.js"))],
    ["/app/fonts/Cubic_11.woff2", readFileSync(join(build, "fonts/Cubic_11.woff2"))],
    ["/app/assets/characters/manifest.schema.json", readFileSync(join(ui, "assets/characters/manifest.schema.json"))],
  ]);
  for (const id of PACKS) {
    files.set(`/app/assets/characters/${id}/manifest.json`, readFileSync(join(ui, "assets/characters", id, "manifest.json")));
    files.set(`/app/assets/characters/${id}/sprites.png`, readFileSync(join(build, "assets/characters", id, "sprites.png")));
  }
  const server = createServer((req, res) => {
    const path = (req.url ?? "").split("?")[0];
    const body = files.get(path);
    if (!body) return res.writeHead(404).end();
    res.writeHead(200, {"content-type": TYPES[path.slice(path.lastIndexOf(".") + 1)], "cache-control": "no-store"}).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close()};
}

export function launchChromium() {
  const args = ["--disable-background-networking", "--no-first-run"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
}

/** A gallery page, drawn; `bench` in the query keeps it from drawing what a benchmark times. */
export async function openGallery(browser, served, {width = 1280, height = 800, reducedMotion, query = "?bench"} = {}) {
  const page = await browser.newPage({viewport: {width, height}, ...(reducedMotion ? {reducedMotion} : {})});
  await page.goto(`${served.origin}/app/gallery.html${query}`);
  await page.waitForFunction(() => window.__gallery?.state.drawn > 0);
  return page;
}

/** The p-th percentile of the samples, in ms with three decimals. */
export function pct(samples, p) {
  const sorted = samples.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))].toFixed(3);
}

/** A built file's size raw and with Brotli at quality 11. */
export function size(name) {
  const raw = readFileSync(join(build, name));
  const brotli = brotliCompressSync(raw, {params: {[constants.BROTLI_PARAM_QUALITY]: 11}});
  return `${name} ${raw.length} bytes (${brotli.length} with Brotli)`;
}
