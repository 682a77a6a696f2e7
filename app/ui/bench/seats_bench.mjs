// The audience row's frame in Debian's chromium on the fake host's bridge: a
// live room of 12 listeners with the page's style, the row refreshed every
// frame with the same state object, with a new one every 18th frame (the
// store's 300-ms read) holding the same listeners, and with a listener renamed
// every 600th frame. Prints ms per frame (p50, p99; the style and layout the
// frame causes included) and the element writes a MutationObserver saw
// (target: none while the list is unchanged).
//   node app/ui/bench/seats_bench.mjs
import {readdirSync, readFileSync} from "node:fs";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {buildSync} from "esbuild";
import {chromium} from "playwright-core";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const build = process.env.PAGE_BUILD_DIR ?? join(ui, "../../build/app/ui");
const aliases = {
  "@tovalune/role-icons": join(build, "role_icons.js"),
  "@tovalune/doll-art": join(build, "doll_art.js"),
  "@tovalune/decor-data": join(build, "decor_data.js"),
  "@tovalune/instrument-art": join(build, "instrument_art.js"),
};
const script = buildSync({entryPoints: [join(ui, "bench/seats_entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", minify: true, alias: aliases}).outputFiles[0].text;
const style = readdirSync(join(ui, "style")).filter((f) => f.endsWith(".css")).sort().map((f) => readFileSync(join(ui, "style", f), "utf8")).join("\n");

const args = ["--disable-background-networking", "--no-first-run"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
const page = await browser.newPage({viewport: {width: 1920, height: 1080}});
await page.goto("about:blank");
await page.addStyleTag({content: style});
await page.addScriptTag({content: script});
const result = await page.evaluate(() => window.__tvSeatsBench(6000));
for (const [name, r] of Object.entries(result)) {
  console.log(`${name.padEnd(12)} ${String(r.frames).padStart(5)} frames  p50 ${r.p50_ms.toFixed(3)} ms  p99 ${r.p99_ms.toFixed(3)} ms  ${String(r.writes).padStart(4)} writes`);
}
await browser.close();
