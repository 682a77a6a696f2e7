// What the page's benchmarks share: the gallery, its font and the character
// packs, or the product's page (with its own script or a test's entry), served
// on 127.0.0.1 as the built page's folder holds them; the fake host's script;
// Debian's chromium, a gallery page drawn and ready, percentiles and sizes.
import {readFileSync} from "node:fs";
import {createServer} from "node:http";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {brotliCompressSync, constants} from "node:zlib";
import {buildSync} from "esbuild";
import {chromium} from "playwright-core";

export const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
/** The build's app/ui folder: the first argument, else build/ beside the sources. */
export const build = process.argv[2] ?? join(ui, "../../build/app/ui");
export const PACKS = ["shadow", "tophat-guitarist", "blues-guitarist", "beanie-bassist"];

const TYPES = {html: "text/html; charset=utf-8", js: "text/javascript", woff2: "font/woff2", json: "application/json", png: "image/png"};

/** Serves `files` (path → bytes) with "no-store", so each fresh browser decodes anew. */
export async function serveFiles(files) {
  const server = createServer((req, res) => {
    const path = (req.url ?? "").split("?")[0];
    const body = files.get(path);
    if (!body) return res.writeHead(404).end();
    res.writeHead(200, {"content-type": TYPES[path.slice(path.lastIndexOf(".") + 1)] ?? "application/octet-stream", "cache-control": "no-store"}).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close()};
}

/** Serves the gallery. */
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
  return serveFiles(files);
}

/**
 * Serves the product's page: its built script, or `entry` (a test's entry
 * under app/ui, the product's start plus its hooks) bundled in its place.
 */
export function servePage(entry) {
  let script = readFileSync(join(build, "app.min.js"));
  if (entry) {
    const alias = {
      "@tovalune/decor-data": join(build, "decor_data.js"),
      "@tovalune/doll-art": join(build, "doll_art.js"),
      "@tovalune/role-icons": join(build, "role_icons.js"),
      "@tovalune/instrument-art": join(build, "instrument_art.js"),
    };
    script = Buffer.from(buildSync({entryPoints: [join(ui, entry)], bundle: true, write: false, format: "iife", target: "es2022", minify: true, alias, logLevel: "silent"}).outputFiles[0].contents);
  }
  return serveFiles(
    new Map([
      ["/app/index.html", readFileSync(join(build, "index.html"))],
      ["/app/app.min.js", script],
      ["/app/fonts/Cubic_11.woff2", readFileSync(join(build, "fonts/Cubic_11.woff2"))],
    ]),
  );
}

/** The fake host's script, to run in a page before its own. */
export function fakeHostScript() {
  return buildSync({entryPoints: [join(ui, "tests/fake-host/browser_entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", logLevel: "silent"}).outputFiles[0].text;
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
