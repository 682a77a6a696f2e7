// The page's one pack registry: the embedded files fetched relative to the
// page, sheets decoded by the browser, figures on canvases.
import {makeCanvas} from "../gfx/canvas";
import {PackRegistry, type PackEnv} from "./packs";

export type PackSheet = HTMLImageElement | HTMLCanvasElement;

export function browserPackEnv(doc: Document = document): PackEnv<PackSheet, HTMLCanvasElement> {
  const win = doc.defaultView!;
  return {
    fetchJson: async (url) => {
      const response = await win.fetch(url);
      if (!response.ok) throw new Error(`${url}: ${response.status}`);
      return (await response.json()) as unknown;
    },
    loadImage: (url) =>
      new Promise((resolve, reject) => {
        const image = new win.Image();
        image.addEventListener("load", () => resolve(image), {once: true});
        image.addEventListener("error", () => reject(new Error(url)), {once: true});
        image.src = url;
      }),
    surface: (width, height) => makeCanvas(width, height, doc),
    context: (canvas) => canvas.getContext("2d", {willReadFrequently: true}),
  };
}

let packs: PackRegistry<PackSheet, HTMLCanvasElement> | null = null;

export function pagePacks(doc: Document = document): PackRegistry<PackSheet, HTMLCanvasElement> {
  packs ??= new PackRegistry(browserPackEnv(doc));
  return packs;
}
