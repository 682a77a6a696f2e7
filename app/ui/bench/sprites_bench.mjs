// The state sprites and the decor pictures in Debian's chromium, through the
// asset gallery: a repaint of the mixer with 10 channels and of the backing-
// track machine (each within the 2 ms of a state merge and redraw), and the
// decoding of every furniture picture plus the painting of the start-up and
// catalogue sprites (within boot-to-hall's 1.5 s), in three fresh browsers; then
// the decor data's and app.min.js's sizes, raw and with Brotli.
//   node app/ui/bench/sprites_bench.mjs [build/app/ui]
import {build, launchChromium, openGallery, pct, serveGallery, size} from "./gallery.mjs";

const served = await serveGallery();
for (let run = 0; run < 3; run++) {
  // A browser of its own each run, so no picture comes from the last run's image cache.
  const browser = await launchChromium();
  const page = await openGallery(browser, served);
  const decode = await page.evaluate(() => window.__gallery.objects.benchDecode());
  const r = await page.evaluate(() => window.__gallery.objects.benchRepaints(2000));
  console.log(
    `run ${run + 1}: paintMixer (10 rows) p50 ${pct(r.mixer, 50)} ms, p99 ${pct(r.mixer, 99)} ms; ` +
      `paintBacking p50 ${pct(r.backing, 50)} ms, p99 ${pct(r.backing, 99)} ms (target 2 ms); ` +
      `decoding ${decode.pictures} furniture pictures ${decode.decode.toFixed(1)} ms, painting the start-up and catalogue sprites ${decode.paint.toFixed(1)} ms (target 1500 ms)`,
  );
  await browser.close();
}
served.close();
console.log(`${size("decor_data.js")}; ${size("app.min.js")}`);
