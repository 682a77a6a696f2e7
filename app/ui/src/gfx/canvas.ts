// Rasters onto canvases: the registry holds canvases, the painters paint
// rasters. Smoothing is off on every canvas so dots stay sharp at any zoom.
import type {Raster} from "./raster";

export function makeCanvas(width: number, height: number, doc: Document = document): HTMLCanvasElement {
  const canvas = doc.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  if (ctx) ctx.imageSmoothingEnabled = false;
  return canvas;
}

/** A new canvas holding the raster's dots as they are (straight alpha, as ImageData keeps them). */
export function rasterCanvas(raster: Raster, doc: Document = document): HTMLCanvasElement {
  const canvas = makeCanvas(raster.width, raster.height, doc);
  const ctx = canvas.getContext("2d");
  if (ctx && raster.width > 0 && raster.height > 0) {
    const image = ctx.createImageData(raster.width, raster.height);
    image.data.set(raster.data);
    ctx.putImageData(image, 0, 0);
  }
  return canvas;
}
