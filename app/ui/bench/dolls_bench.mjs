// The paper dolls in Debian's chromium, through the asset gallery: one
// art-mode cache miss (composing, shading and rasterising a figure never seen,
// onto a canvas), and ten cached figures drawn (within the full-room frame's
// 4 ms p99), in three fresh browsers; then the doll art's and app.min.js's
// sizes, raw and with Brotli.
//   node app/ui/bench/dolls_bench.mjs [build/app/ui]
import {launchChromium, openGallery, pct, serveGallery, size} from "./gallery.mjs";

const served = await serveGallery();
for (let run = 0; run < 3; run++) {
  const browser = await launchChromium();
  const page = await openGallery(browser, served);
  const r = await page.evaluate(() => window.__gallery.dolls.benchDolls(400));
  console.log(
    `run ${run + 1}: one art-mode cache miss p50 ${pct(r.miss, 50)} ms, p99 ${pct(r.miss, 99)} ms; ` +
      `ten cached figures p50 ${pct(r.cached, 50)} ms, p99 ${pct(r.cached, 99)} ms (target 4 ms)`,
  );
  await browser.close();
}
served.close();
console.log(`${size("doll_art.js")}; ${size("app.min.js")}`);
