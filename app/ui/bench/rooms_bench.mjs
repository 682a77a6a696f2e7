// A room's world frame in Debian's chromium, through the asset gallery: the
// 160 ground tiles of one theme, every glow item lit and pulsing and the snow,
// at scale 3 (a 1100 × 820 window), each frame read back so its drawing is
// done, against the world frame's 4 ms; and the first painting of each
// generated theme's wall and floor. Three fresh browsers, an image theme's
// flowing wall and a painted one.
//   node app/ui/bench/rooms_bench.mjs [build/app/ui]
import {readFileSync} from "node:fs";
import {join} from "node:path";
import {build, launchChromium, openGallery, pct, serveGallery} from "./gallery.mjs";

const served = await serveGallery();
for (let run = 0; run < 3; run++) {
  const browser = await launchChromium();
  const page = await openGallery(browser, served, {width: 1100, height: 820, reducedMotion: "no-preference"});
  const line = [];
  for (const theme of ["amber-studio", "retro-wood"]) {
    const r = await page.evaluate((t) => window.__gallery.rooms.bench(600, t), theme);
    line.push(`${theme} frame p50 ${pct(r.frame, 50)} ms, p99 ${pct(r.frame, 99)} ms`);
    if (theme === "retro-wood") {
      const t = r.textures;
      line.push(`first-use wall + floor per theme ${Math.min(...t).toFixed(1)}–${Math.max(...t).toFixed(1)} ms (all eight ${t.reduce((a, b) => a + b, 0).toFixed(1)} ms)`);
    }
  }
  console.log(`run ${run + 1}: ${line.join("; ")} (target 4 ms a frame)`);
  await browser.close();
}
served.close();
const size = readFileSync(join(build, "decor_data.js")).length;
console.log(`decor_data.js ${size} bytes`);
