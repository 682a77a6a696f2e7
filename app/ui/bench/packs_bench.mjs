// The character packs in Debian's chromium, through the asset gallery: ten
// pack actors drawn per frame, shadow included, flushed by reading one dot
// back (within the full-room frame's 4 ms p99), one packFigure cache miss
// (drawing, reading back and measuring a frame, then the figure canvas), and
// the loading and decoding of the largest sheet (shadow, 1536 × 1024), in
// three fresh browsers; then the sheets' sizes.
//   node app/ui/bench/packs_bench.mjs [build/app/ui]
import {readFileSync} from "node:fs";
import {join} from "node:path";
import {build, launchChromium, openGallery, PACKS, pct, serveGallery} from "./gallery.mjs";

const served = await serveGallery();
for (let run = 0; run < 3; run++) {
  const browser = await launchChromium();
  const page = await openGallery(browser, served);
  const r = await page.evaluate(() => window.__gallery.packs.benchPacks(400));
  console.log(
    `run ${run + 1}: ten pack actors p50 ${pct(r.frame, 50)} ms, p99 ${pct(r.frame, 99)} ms (target 4 ms); ` +
      `one packFigure miss p50 ${pct(r.miss, 50)} ms, p99 ${pct(r.miss, 99)} ms; shadow sheet decode p50 ${pct(r.decode, 50)} ms, max ${pct(r.decode, 100)} ms`,
  );
  await browser.close();
}
served.close();
console.log(PACKS.map((id) => `${id} ${readFileSync(join(build, "assets/characters", id, "sprites.png")).length} bytes`).join("; "));
