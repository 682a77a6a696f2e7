// Canvas text in Debian's chromium with the built font, as the world frame
// draws it: 60 labels from the cache (a full room's name tags and labels) and
// one cache miss, a new 10-character name, on a 1280 × 800 canvas at zoom 2.
// Prints ms per frame, p50 and p99 over 600 frames, against the world frame's
// 4 ms. A 1 × 1 read-back ends each frame, so the drawing is done, not queued.
//   node app/ui/bench/text_bench.mjs [build/app/ui]
import {launchChromium, openGallery, serveGallery} from "./gallery.mjs";

const served = await serveGallery();
const browser = await launchChromium();
const page = await openGallery(browser, served, {query: ""});
const result = await page.evaluate(() => {
  const {drawText, text, font} = window.__gallery;
  const canvas = document.createElement("canvas");
  canvas.width = 1280;
  canvas.height = 800;
  document.body.append(canvas);
  const ctx = canvas.getContext("2d");
  ctx.setTransform(2, 0, 0, 2, 0, 0);
  const names = ["阿哲", "Mika", "小提琴手 Ann", "鼓手阿凱", "Zoë", "貝斯 Lin", "主唱小美", "Keys 阿豪", "吉他手", "Sax Jo"];
  const labels = [];
  for (let i = 0; i < 30; i++) labels.push({text: names[i % 10], x: 40 + (i % 6) * 100, y: 60 + Math.floor(i / 6) * 70, outline: "#000", align: "center"});
  for (let i = 0; i < 30; i++) labels.push({text: ["譜架", "鼓組", "音箱", "Solo 棒次", "錄音中"][i % 5], x: 20 + (i % 6) * 100, y: 90 + Math.floor(i / 6) * 70, color: "#ffe066", ink: true});
  const frame = (n) => {
    ctx.clearRect(0, 0, 640, 400);
    for (const l of labels) drawText(ctx, 2, l.text, l.x, l.y, l);
    drawText(ctx, 2, `新團員${String(n).padStart(4, "0")}號阿明`, 320, 380, {outline: "#000", align: "center"});
    ctx.getImageData(0, 0, 1, 1);
  };
  for (let n = 0; n < 100; n++) frame(n);
  text.clear();
  for (let n = 0; n < 100; n++) frame(n);
  const samples = [];
  for (let n = 100; n < 700; n++) {
    const t0 = performance.now();
    frame(n);
    samples.push(performance.now() - t0);
  }
  samples.sort((a, b) => a - b);
  const cached = [];
  for (let n = 0; n < 600; n++) {
    const t0 = performance.now();
    ctx.clearRect(0, 0, 640, 400);
    for (const l of labels) drawText(ctx, 2, l.text, l.x, l.y, l);
    ctx.getImageData(0, 0, 1, 1);
    cached.push(performance.now() - t0);
  }
  cached.sort((a, b) => a - b);
  const miss = [];
  for (let n = 700; n < 900; n++) {
    const t0 = performance.now();
    text.bitmap(`新來的團員第${n}位`, "#fff", "#000");
    miss.push(performance.now() - t0);
  }
  miss.sort((a, b) => a - b);
  return {font: font(), p50: samples[300], p99: samples[594], max: samples[599], cachedP50: cached[300], cachedP99: cached[594], missP50: miss[100], missP99: miss[198]};
});
if (!result.font) console.log("warning: the page drew with a fallback font");
console.log(`60 cached labels + 1 miss a frame: p50 ${result.p50.toFixed(2)} ms, p99 ${result.p99.toFixed(2)} ms, max ${result.max.toFixed(2)} ms (world frame: 4 ms)`);
console.log(`60 cached labels alone: p50 ${result.cachedP50.toFixed(2)} ms, p99 ${result.cachedP99.toFixed(2)} ms`);
console.log(`one 10-character outlined miss alone: p50 ${result.missP50.toFixed(2)} ms, p99 ${result.missP99.toFixed(2)} ms`);
await browser.close();
served.close();
