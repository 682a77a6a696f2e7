// The record bar's DOM writes in Debian's chromium: the bar refreshed once per
// frame as the sidebar does, for 6000 frames idle, recording within one second
// (the same and a new state object each frame), and recording with a second
// every 60 frames. Prints the element writes a MutationObserver saw (0 when
// the texts do not change; one per second otherwise) and µs per refresh (p50 and p99 over batches of 100).
//   node app/ui/bench/record_bench.mjs
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {buildSync} from "esbuild";
import {chromium} from "playwright-core";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const script = buildSync({entryPoints: [join(ui, "bench/record_entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", minify: true}).outputFiles[0].text;

const args = ["--disable-background-networking", "--no-first-run"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
const page = await browser.newPage();
await page.goto("about:blank");
await page.addScriptTag({content: script});
const result = await page.evaluate(() => window.__tvRecordBench(6000));
for (const [name, r] of Object.entries(result)) {
  console.log(`${name.padEnd(24)} ${String(r.frames).padStart(5)} frames  ${String(r.writes).padStart(4)} DOM writes  p50 ${r.p50_us.toFixed(1)} µs  p99 ${r.p99_us.toFixed(1)} µs`);
}
await browser.close();
