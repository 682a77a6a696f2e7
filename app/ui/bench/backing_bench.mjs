// The backing player's frame in Debian's chromium: the player drawn once per
// frame as the sidebar does, each after a state merge (a new state object),
// for the own song, another member's song moving on between reports, and a
// download's progress; then the machine's sprite asked every frame while its
// play head crosses the song (painted once per column). Prints the element
// writes a MutationObserver saw and µs per frame (p50 and p99; targets: the
// player p99 ≤ 2 ms, the sprite p99 ≤ 4 ms).
//   node app/ui/bench/backing_bench.mjs
import {readdirSync, readFileSync} from "node:fs";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {buildSync} from "esbuild";
import {chromium} from "playwright-core";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const script = buildSync({entryPoints: [join(ui, "bench/backing_entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", minify: true}).outputFiles[0].text;
const style = readdirSync(join(ui, "style")).filter((f) => f.endsWith(".css")).sort().map((f) => readFileSync(join(ui, "style", f), "utf8")).join("\n");

const args = ["--disable-background-networking", "--no-first-run"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
const page = await browser.newPage();
await page.goto("about:blank");
await page.addStyleTag({content: style});
await page.addScriptTag({content: script});
const result = await page.evaluate(() => window.__tvBackingBench(6000));
for (const [name, r] of Object.entries(result)) {
  console.log(`${name.padEnd(16)} ${String(r.frames).padStart(5)} frames  ${String(r.writes).padStart(5)} writes  p50 ${r.p50_us.toFixed(1)} µs  p99 ${r.p99_us.toFixed(1)} µs`);
}
await browser.close();
