// The store's share of a room's per-state work in Debian's chromium: a
// "state" event of a room of 10 members merged by the bridge, then one run of
// the state loop (the read, the switch check, ten listeners asking the derived
// questions the room's screens ask), on the fake host. Prints µs per run, p50
// and p99 over batches (chromium's clock is coarse: each sample is a batch),
// and the loop's run alone.
//   node app/ui/bench/store_bench.mjs
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {buildSync} from "esbuild";
import {chromium} from "playwright-core";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const script = buildSync({entryPoints: [join(ui, "bench/store_entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", minify: true}).outputFiles[0].text;

const args = ["--disable-background-networking", "--no-first-run"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
const page = await browser.newPage();
await page.goto("about:blank");
await page.addScriptTag({content: script});
const result = await page.evaluate(() => window.__tvStoreBench(50, 200));
const names = {merge_and_poll: "merge + poll", poll: "poll alone"};
for (const [name, r] of Object.entries(result)) {
  const size = r.bytes ? `${String(r.bytes).padStart(6)} bytes` : "".padStart(12);
  console.log(`${names[name].padEnd(13)} ${size}  p50 ${r.p50_us.toFixed(1)} µs  p99 ${r.p99_us.toFixed(1)} µs`);
}
await browser.close();
