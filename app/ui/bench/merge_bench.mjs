// The page's merge of the engine's events in Debian's chromium: a "state" of a
// room of 10 members and a "meters" event, each parsed and merged by the
// bridge as the shell hands them over (text). Prints µs per event, p50 and
// p99 over batches (chromium's clock is coarse: each sample is a batch).
// First the sizes of the built app.min.js, raw and as the build stores it
// (Brotli, best quality).
//   node app/ui/bench/merge_bench.mjs [build/app/ui]
import {readFileSync} from "node:fs";
import {createServer} from "node:http";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {brotliCompressSync, constants} from "node:zlib";
import {buildSync} from "esbuild";
import {chromium} from "playwright-core";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const build = process.argv[2] ?? join(ui, "../../build/app/ui");
const files = new Map(["index.html", "app.min.js"].map((n) => [`/app/${n}`, readFileSync(join(build, n))]));
const script = files.get("/app/app.min.js");
const brotli = brotliCompressSync(script, {params: {[constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: script.length}});
console.log(`app.min.js ${script.length} bytes, ${brotli.length} with Brotli`);
const fake = buildSync({entryPoints: [join(ui, "tests/fake-host/browser_entry.ts")], bundle: true, write: false, format: "iife", target: "es2022"}).outputFiles[0].text;

const server = createServer((req, res) => {
  const body = files.get((req.url ?? "").split("?")[0]);
  if (!body) return res.writeHead(404).end();
  res.writeHead(200, {"content-type": req.url.endsWith(".js") ? "text/javascript" : "text/html"}).end(body);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const args = ["--disable-background-networking", "--no-first-run"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({executablePath: process.env.TOVALUNE_CHROMIUM ?? "/usr/bin/chromium", args});
const page = await browser.newPage();
await page.addInitScript({content: fake});
await page.goto(`http://127.0.0.1:${server.address().port}/app/index.html`);
const result = await page.evaluate(() => {
  const {fake} = window.__TOVALUNE_FAKE__;
  fake.preset.inRoom(10, "host");
  const snapshot = fake.snapshot;
  const meterKeys = ["input_levels", "stream_levels", "monitor_level", "live_level", "report", "device_latency_ms", "metronome_beat_one_ago_ms"];
  const state = {}, meters = {};
  for (const [k, v] of Object.entries(snapshot)) (meterKeys.includes(k) ? meters : state)[k] = v;
  meters.stream_levels = Array.from({length: 10}, (_, i) => [i + 1, -20 - i]);
  meters.input_levels = [-12.5, -40];
  meters.report = {late: 0, lost: 0, received: 1000, rejected: 0, rtt_ms: 21.5, sent: 1000,
    streams: Array.from({length: 10}, (_, i) => ({codec_ms: 2.7, late: 0, lost: 0, own: i === 0, paused: false,
      queue_ms: 8.1, rate_pct: 100, skipped: 0, source: i + 1, target_ms: 8, underruns: 0}))};
  meters.metronome_beat_one_ago_ms = 120;
  const texts = {state: JSON.stringify({type: "state", data: state}), meters: JSON.stringify({type: "meters", data: meters})};
  const out = {};
  for (const [name, text] of Object.entries(texts)) {
    const batch = 50, samples = [];
    for (let i = 0; i < 20; i++) for (let j = 0; j < batch; j++) fake.emitText(text);
    for (let s = 0; s < 200; s++) {
      const t0 = performance.now();
      for (let j = 0; j < batch; j++) fake.emitText(text);
      samples.push(((performance.now() - t0) * 1000) / batch);
    }
    samples.sort((a, b) => a - b);
    out[name] = {bytes: text.length, p50_us: samples[100], p99_us: samples[198]};
  }
  return out;
});
for (const [name, r] of Object.entries(result)) {
  console.log(`${name.padEnd(7)} ${String(r.bytes).padStart(6)} bytes  p50 ${r.p50_us.toFixed(1)} µs  p99 ${r.p99_us.toFixed(1)} µs`);
}
await browser.close();
server.close();
