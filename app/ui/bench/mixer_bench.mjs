// The mixer strip's frame in Debian's chromium on the fake host: a full room
// (13 tracks) with the page's style, a "meters" event merged every sixth
// frame (10 Hz at 60 frames a second) and the strip drawn from the band rows
// every frame, then frames with no event at all (the meters only falling).
// Prints, for the frames with an event, those between them and those without
// any: ms per frame (p50, p99; the style and layout the frame causes
// included), the element writes a MutationObserver saw, those that were not
// meter fills, and the layout reads the strip made itself (target: a frame
// with an event p99 ≤ 2 ms; between events only meter fills written, no
// layout reads).
//   node app/ui/bench/mixer_bench.mjs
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
const script = buildSync({entryPoints: [join(ui, "bench/mixer_entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", minify: true, alias: aliases}).outputFiles[0].text;
const style = readdirSync(join(ui, "style")).filter((f) => f.endsWith(".css")).sort().map((f) => readFileSync(join(ui, "style", f), "utf8")).join("\n");

const args = ["--disable-background-networking", "--no-first-run"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
const page = await browser.newPage({viewport: {width: 1920, height: 1080}});
await page.goto("about:blank");
await page.addStyleTag({content: style});
await page.addScriptTag({content: script});
const result = await page.evaluate(() => window.__tvMixerBench(3000));
for (const [name, r] of Object.entries(result)) {
  console.log(`${name.padEnd(15)} ${String(r.frames).padStart(5)} frames  p50 ${r.p50_ms.toFixed(3)} ms  p99 ${r.p99_ms.toFixed(3)} ms  ${String(r.writes).padStart(5)} writes (${r.otherWrites} not meter fills)  ${r.layoutReads} layout reads`);
}
await browser.close();
